#pragma once
// Model "DrivesSilkScreen": the slot-label resolver. Every listed drive
// should report the label printed on the chassis at its slot. Only the BMC
// knows the labels; it answers them by controller address and port, or tells
// which drive's locate LED is lit. Each timer pass works through the drives
// whose label is still unknown and tries, in order: the BMC query by address
// and port, lighting the drive's locate LED (disk library for RAID members,
// the enclosure-management file for chipset disks) and asking the BMC which
// label is lit, and for chipset disks the board table
// "lib/common/config/DrivesSilkScreen.ini". A found label is kept for the
// life of the process and the drive is refreshed at once.
//
// Class-wide state (labels, error counts, board name and table) is guarded by
// one lock; the BMC frames go through the agent context's link.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/common/BaseLibManage/BaseLibClass.h"

class Drives;

class DrivesSilkScreen : public virtual BaseLibClass {
public:
    using Frame = std::vector<uint8_t>;

    static constexpr const char* ServerSilkScreenFile = "lib/common/config/DrivesSilkScreen.ini";
    static constexpr int MaxErrorCount = 60;
    static constexpr double LedWait = 0.5;
    static constexpr const char* WN38PUZR = "WN38PUZR";
    static constexpr uint8_t ACTION_START = 0x01;
    static constexpr uint8_t ACTION_STOP = 0x00;

    DrivesSilkScreen();
    const MethodTable& methods() const override;

    // One resolver pass (timer action, no item).
    Json getAllInfo(const CallArgs& args);

    // ---- class-wide state ----
    // The label known for the id, or null.
    static Json getItemSilkScreen(const std::string& id);
    // Writes a label the drive inventory derived itself (M.2 rule) into the
    // id's entry when the resolver has one.
    static void setSilkScreenWhenKnown(const std::string& id, const std::string& label);
    // The board name after translation (null until known).
    static Json ServerBoradName();
    // {"SilkScreen", "ErrorCount"} of an id, or null (tests and logs).
    static Json getSilkScreenEntry(const std::string& id);
    static bool ipmiSupportSilkScreenList();
    static void resetForTest();

    // ---- pieces of a pass ----
    // The start or stop notice: the completion code, or nothing.
    std::optional<int> ipmiInfoBMCLightDisk(const std::string& action);
    // Checks the start notice's answer; true when the pass may go on.
    bool ipmiLightDiskRespondCheck(std::optional<int> code);
    // The label of one id, or nothing.
    std::optional<std::string> getSpecifySilkScreenInfo(const std::string& id);
    std::optional<std::string> ipmiGetSilkScreenByBdfAndPort(const std::string& id);
    std::optional<std::string> ipmiGetSingleSilkScreen(const std::string& id);
    std::optional<std::string> getSilkScreenByConfigurationFile(const std::string& id);
    // The port number of a drive, or nothing.
    std::optional<long long> getDrivesPortNumber(const std::string& id);
    void setAllDriveLocateLedOff(const std::vector<std::string>& ids);

    // ---- frames and replies ----
    static Frame lightNoticeFrame(uint8_t action);
    static Frame singleLabelFrame();
    static Frame labelListFrame();
    static Frame labelByPortFrame(const std::string& bdfAndPort);
    static Frame fruListFrame();
    static Frame readFruFrame(uint8_t fruId);
    // Label text of a single or by-address reply, or nothing.
    static std::optional<std::string> parseLabelReply(const std::optional<Frame>& reply);
    // Labels of a list reply: nothing, an empty list or the labels.
    static std::optional<std::vector<std::string>> parseLabelListReply(const std::optional<Frame>& reply);
    // Board table with multi-board keys split.
    static Json splitBoardKeys(const Json& table);

protected:
    // ---- what the Linux layer adds ----
    // A drive inventory object of the platform (used to parse ids).
    virtual std::shared_ptr<Drives> newDrivesObject() { return nullptr; }
    // A new resolver of the platform (LED-off-all).
    virtual std::unique_ptr<DrivesSilkScreen> newResolver() { return nullptr; }
    // Port of an id ending in ataN or hostN.
    virtual std::optional<long long> getDrivesPortById(const std::string& id, const std::string& bdf) {
        return std::nullopt;
    }
    // True when the controller runs in IDE mode.
    virtual bool isIdeMode(const std::string& bdf) { return false; }
    // Writes the value into the disk's enclosure-management file.
    virtual bool setPchDriveLocateLedStatus(const std::string& id, long long value) { return false; }
    // The board name from DMI, upper case and translated; "" when unknown.
    virtual std::string getServerBoradName() { return ""; }

    // One frame to the BMC; nothing when no link or no reply.
    std::optional<Frame> sendFrame(Frame frame);
    // Waits through the injectable clock.
    static void pause(double seconds);

private:
    // Parses the id with the drive object and records its BDF list.
    bool parseId(const std::string& id);
    std::optional<std::string> getHardAdSilkScreen(const std::string& id);
    std::optional<std::string> getSoftAdSilkScreen(const std::string& id);
    std::optional<std::string> getPchSilkScreen(const std::string& id);
    // Switches this (parsed) drive's LED off as the lit-LED query does.
    bool setDriveLedOff(const std::string& id);
    std::optional<std::vector<std::string>> askLabelList();
    bool ledOnByLibrary();
    void ledOffByLibrary(int tries);
    void refreshWN38PUZRSign();
    bool loadServerSilkScreenConfiguration();
    Json boardName();

    std::vector<std::string> passIds_;
    std::vector<std::string> lastSilkScreenList_;
    std::shared_ptr<Drives> drives_;
    std::vector<std::string> bdfList_;
};
