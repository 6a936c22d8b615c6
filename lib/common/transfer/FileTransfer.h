#pragma once
// Moves a list of files in one direction over SFTP, optionally through a
// port mapping that the BMC provides, and forgets the credentials when done.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/common/text/Json.h"
#include "lib/common/upgrade/SftpProcess.h"

// The BMC port mapping used by transfers (wired by the BMC link).
class PortMapper {
public:
    virtual ~PortMapper() = default;
    // [200, {"ServerIPAddress", "ServerPort"}] or [code, message].
    virtual Json createMappingPort(const std::string& serverIP, const Json& serverPort) = 0;
    // Releases one use; true when the release must be tried again.
    virtual bool updateMappingDelFlag(const std::string& serverIP, const Json& serverPort, const Json& taskId) = 0;
    // Drops the mapping of a server whatever its uses (a stalled transfer).
    virtual Json deleteMappingPort(const std::string& serverIP, const Json& serverPort);
};

// The BMC link's mapping records (wired by the BMC link).
class BmcPortMapper : public PortMapper {
public:
    Json createMappingPort(const std::string& serverIP, const Json& serverPort) override;
    bool updateMappingDelFlag(const std::string& serverIP, const Json& serverPort, const Json& taskId) override;
};

class FileTransfer {
public:
    FileTransfer() = default;
    ~FileTransfer();

    void setObjAttr(const std::string& serverIP, const Json& serverPort, const std::string& user,
                    const std::string& password, const std::string& protocol, bool downFlag, bool needMapFlag,
                    const Json& remoteFileList, const Json& localFileList);
    // [200, "Load file by SFTP successfully."] or a failure pair.
    Json transferFile(const Json& taskId = nullptr, bool watchFlag = false, std::optional<int> mode = std::nullopt);
    static Json checkFileList(const Json& remoteFileList, const Json& localFileList);
    // The SFTP client of the running or last transfer; nullptr before the first.
    std::shared_ptr<SftpProcess> getTransferObj() const;

    // While a mapping is used: the server's own address and port (null otherwise).
    Json originIP() const;
    Json originPort() const;
    bool hasCredentials() const;

    static void setPortMapper(std::shared_ptr<PortMapper> mapper);
    static std::shared_ptr<PortMapper> getPortMapper();
    // Pause before connecting through a new mapping.
    static constexpr double MAPPING_WAIT = 2.0;

private:
    void forgetCredentials();

    mutable std::mutex mutex_;
    std::string ServerIP;
    Json ServerPort;
    std::optional<std::string> User;
    std::optional<std::string> Password;
    std::string Protocol;
    bool downFlag = true;
    bool needMapFlag = false;
    Json remoteFileList;
    Json localFileList;
    Json originIP_;
    Json originPort_;
    std::shared_ptr<SftpProcess> transferObj_;
};
