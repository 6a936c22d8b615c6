/*
 * Reports memory modules from dmidecode output and takes single memory pages out of use. For the
 * second job increaseReqCnt() starts a capture thread that copies new kernel messages into a file,
 * softOffLine() has the page address written to the kernel, and checkResult() searches the file
 * for the kernel's verdict on that page. When the request count is back at zero, the thread moves
 * the text to the kernel-message log and empties the file. All objects share one MemState, whose
 * parts have separate mutexes. Modules must be listed before one can be asked for by name.
 */
#include "lib/Linux/memory/Memory.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/OSInfo/OSInfo.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/host/HostPath.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/Regex.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/CommonMethods/ResultPair.h"
#include "lib/common/thread/ThreadStart.h"

namespace Linux {

namespace {


// Has the shape of every result of checkResult(): a code, then a pair of the same code and a text.
// softOffLine() compares the outer code.
Json resultFail() { return pair(::Memory::getResultFail, pair(::Memory::getResultFail, "Failed to get isolate result.")); }

// Process-wide state of the model. Never destroyed: the capture thread is
// detached and may outlive every caller.
struct MemState {
    // Guards the names found by the last successful listing; getAllInfo() accepts only names from
    // it.
    std::mutex listMutex;
    std::vector<std::string> memItemList;

    std::mutex tableMutex;
    // Unset until the configuration has been read successfully once, then kept for later requests.
    std::optional<Json> softOfflineKeyStrDict;

    std::mutex writerMutex;
    // When empty, softOffLine() uses writeSoftOfflinePage().
    Memory::PageWriter writer;

    // Capture: `running` and `ending` under Memory's request mutex.
    bool running = false;
    // True from the moment the capture thread sees no more requests until it has handed over its
    // text; new requests wait during that time.
    bool ending = false;
    std::condition_variable handedOver;
    std::mutex pumpMutex;  // the descriptor and the appends to the capture file
    // -1 means that no capture is open, and pump() then does nothing.
    int fd = -1;
};

MemState& ms() {
    static MemState* s = new MemState;
    return *s;
}

std::string capturePath() { return CommonMethods::joinRoot(Memory::CAPTURE_FILE); }

// The exact value of the block's "Locator:" line (not "Bank Locator:").
std::optional<std::string> locatorOf(const std::string& block) {
    for (const auto& line : text::splitLines(block)) {
        const std::string s = text::strip(line);
        // The test is on the start of the stripped line: "Locator: DIMM A1" gives "DIMM A1", while
        // a line beginning with "Bank" fails it.
        if (text::startsWith(s, "Locator:")) return text::strip(s.substr(8));
    }
    return std::nullopt;
}

// Splits at one or more blank lines, including lines of only spaces or tabs, since dmidecode
// separates its records that way.
std::vector<std::string> blocksOf(const std::string& out) {
    static const text::Regex blank("\\n(?:[ \\t]*\\n)+");
    return blank.split(out);
}

// The first test leaves out records of other kinds, such as the memory array; the second leaves
// out empty slots.
bool isInstalledModule(const std::string& block) {
    return text::contains(block, "Memory Device") && !text::contains(block, "No Module Installed");
}

// Reads what the kernel log holds beyond the capture's position into the
// capture file.
void pump() {
    auto& s = ms();
    // Both the capture thread and checkResult() call this. The lock keeps their reads and appends
    // in one order and the descriptor open while it is read.
    std::lock_guard<std::mutex> g(s.pumpMutex);
    if (s.fd < 0) return;
    std::string raw;
    char buf[8192];
    // Limits one pass to readSize bytes; what remains is read by the next pass.
    while (raw.size() < Memory::readSize) {
        ssize_t n = ::read(s.fd, buf, std::min(sizeof(buf), Memory::readSize - raw.size()));
        if (n > 0) {
            raw.append(buf, static_cast<size_t>(n));
            continue;
        }
        // Both errors are passing ones, so the read is tried again. Any other, such as EAGAIN when
        // no record is left, ends the pass with what was gathered.
        if (n < 0 && (errno == EINTR || errno == EPIPE)) continue;  // EPIPE: records were overwritten
        break;
    }
    if (raw.empty()) {
        LOG_DEBUG(libLog(), text::format("%s doesn't have content", Memory::kmsgPath));
        return;
    }
    const std::string lines = Memory::formatKmsg(CommonMethods::changeToStr(std::string_view(raw)));
    if (lines.empty()) return;
    try {
        // A failed append is logged and goes no further, so the capture thread keeps running.
        CommonFile::appendWhole(capturePath(), lines);
    } catch (const std::exception& e) {
        LOG_EXCEPTION(libLog(), text::format("Failed to rotate log: %s, message: %s", capturePath().c_str(), e.what()));
    }
}

// The capture thread: reads the kernel log every 0.1 s while requests are
// in progress, then hands the captured text to the kernel-message log.
void captureLoop(std::mutex* reqMutex, int* reqCnt) {
    auto& s = ms();
    try {
        for (;;) {
            {
                // The count is tested and the flags are changed under the mutex that
                // increaseReqCnt() holds. A new request is therefore either seen here in the
                // count, or sees `ending` and waits.
                std::lock_guard<std::mutex> g(*reqMutex);
                if (*reqCnt == 0) {
                    s.running = false;
                    s.ending = true;
                    break;
                }
            }
            Clock::get()->waitFor(Memory::CAPTURE_PACE);
            pump();
        }
        {
            // Closed under the pump mutex, so that a pump() from checkResult() finds either an
            // open descriptor or -1.
            std::lock_guard<std::mutex> g(s.pumpMutex);
            if (s.fd >= 0) ::close(s.fd);
            s.fd = -1;
        }
        const std::string path = capturePath();
        auto captured = CommonFile::load(path);
        if (captured) {
            // The text is logged before the file is emptied. Emptying matters for the next
            // capture: an old line about the same page would otherwise be taken for the verdict on
            // a new request.
            if (!captured->empty()) LOG_INFO(Logger::getKmsgLogger(), *captured);
            CommonFile::replaceFile(path, std::string());
        }
    } catch (const std::exception& e) {
        LOG_ERROR(libLog(), text::format("Kernel log capture failed: %s", e.what()));
    }
    {
        // Reached after an exception too. With `ending` left set, increaseReqCnt() would wait
        // forever.
        std::lock_guard<std::mutex> g(*reqMutex);
        s.ending = false;
        s.running = false;
    }
    s.handedOver.notify_all();
}

}  // namespace

// ---------------------------------------------------------------------------
// Modules
// ---------------------------------------------------------------------------

std::vector<std::string> Memory::memItemList() {
    std::lock_guard<std::mutex> g(ms().listMutex);
    return ms().memItemList;
}

// Turns the locators of the installed modules into names without spaces, "DIMM A1" into
// "DIMM__A1"; getOneMemInfo() turns them back. A record without a locator is skipped.
std::vector<std::string> Memory::parseMemItems(const std::string& out) {
    std::vector<std::string> names;
    for (const auto& block : blocksOf(out)) {
        if (!isInstalledModule(block)) continue;
        auto locator = locatorOf(block);
        if (!locator) continue;
        names.push_back(text::replaceAll(*locator, " ", "__"));
    }
    return names;
}

// Compares the whole locator, so "DIMM A1" does not find "DIMM A10". The first match is returned.
std::optional<std::string> Memory::findModuleBlock(const std::string& out, const std::string& locator) {
    for (const auto& block : blocksOf(out)) {
        auto l = locatorOf(block);
        if (l && *l == locator) return block;
    }
    return std::nullopt;
}

// Takes the first number in the text: "2666 MT/s" gives 2666 and "72 bits" gives 72. No value, or
// one without digits such as "Unknown", gives null. A number with a fraction, such as "1.5",
// throws instead of being cut.
Json Memory::filterDigitFromStr(const std::optional<std::string>& value) {
    if (!value) return nullptr;
    static const text::Regex re("([0-9]+)(\\.[0-9]+)?");
    auto m = re.search(*value);
    if (!m) return nullptr;
    if (m->groups.size() > 2 && m->groups[2])
        throw std::runtime_error("invalid literal for int() with base 10: '" + m->group(0) + "'");
    auto v = text::parseInt(m->group(1));
    if (!v) throw std::runtime_error("invalid number: '" + m->group(1) + "'");
    return *v;
}

// Without arguments it lists the modules; with one it fills in the named module. The name is
// checked against the process-wide list, so the listing may have been made by another object. An
// argument that is not a string counts as an unknown name.
Json Memory::getAllInfo(const CallArgs& args) {
    if (args.size() == 0) {
        getMemItems();
        return nullptr;
    }
    const Json& item = args.item(0);
    const std::string name = item.is_string() ? item.get<std::string>() : std::string();
    auto list = memItemList();
    if (name.empty() || std::find(list.begin(), list.end(), name) == list.end()) return resourceNotExist();
    return getOneMemInfo(name);
}

void Memory::getMemItems() {
    // The items are emptied first, so a failed dmidecode leaves this object with an empty list,
    // while the process-wide list keeps the names of the last success.
    setItems(Json::array());
    Json ret = execCommand({"dmidecode", "-t", "memory"});
    if (ret[0] != 0 || !ret[1].is_string()) return;
    auto names = parseMemItems(ret[1].get<std::string>());
    setItems(Json(names));
    std::lock_guard<std::mutex> g(ms().listMutex);
    ms().memItemList = names;
}

// The result is in the attributes; the return value is null in every case. If the command fails or
// the module is no longer found, only the name and the description are set.
Json Memory::getOneMemInfo(const std::string& name) {
    setAttr("Name", name);
    setAttr("Description", "Memory");
    Json ret = execCommand({"dmidecode", "-t", "memory"});
    if (ret[0] != 0 || !ret[1].is_string()) return nullptr;
    auto block = findModuleBlock(ret[1].get<std::string>(), text::replaceAll(name, "__", " "));
    if (block) fillModule(*block);
    return nullptr;
}

// Fills the attributes from one dmidecode record. Texts that are absent become null, but a size,
// rank or bank locator that is present and cannot be read throws, with the attributes before it
// already set.
void Memory::fillModule(const std::string& block) {
    auto value = [&](const char* key) { return CommonMethods::getValueByKey(block, key); };
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    setAttr("MemoryType", opt(value("Type:")));
    setAttr("MemoryDeviceType", "DDR4");
    // Without a size line the capacity stays unset. The converted value loses its fraction in the
    // cast.
    if (auto size = value("Size:")) {
        Json mib = getCapacity(*size, "MB");
        if (!mib.is_number()) throw std::runtime_error("could not convert the module size '" + *size + "'");
        setAttr("CapacityMiB", static_cast<long long>(mib.get<double>()));
    }
    setAttr("DataWidthBits", filterDigitFromStr(value("Data Width:")));
    setAttr("BusWidthBits", filterDigitFromStr(value("Total Width:")));
    setAttr("Manufacturer", opt(value("Manufacturer:")));
    setAttr("SerialNumber", opt(value("Serial Number:")));
    setAttr("PartNumber", opt(value("Part Number:")));
    setAttr("AllowedSpeedsMHz", filterDigitFromStr(value("Speed:")));
    if (auto rank = value("Rank:")) {
        auto r = text::parseInt(*rank);
        if (!r) throw std::runtime_error("invalid literal for int() with base 10: '" + *rank + "'");
        setAttr("RankCount", *r);
    }
    setAttr("DeviceLocator", opt(locatorOf(block)));
    // Current dmidecode prints "Configured Memory Speed:", older versions
    // "Configured Clock Speed:".
    auto configured = value("Configured Memory Speed:");
    if (!configured) configured = value("Configured Clock Speed:");
    setAttr("OperatingSpeedMhz", filterDigitFromStr(configured));
    // Takes the numbers from the second, third and fourth part between underscores. "_NODE
    // 1_CHANNEL 2_DIMM 0" splits into "", "NODE 1", "CHANNEL 2" and "DIMM 0", giving Socket 1,
    // Channel 2 and Slot 0. Fewer than four parts throw.
    if (auto bank = value("Bank Locator:")) {
        auto parts = text::split(*bank, "_");
        if (parts.size() < 4) throw std::runtime_error("unexpected bank locator '" + *bank + "'");
        // Starts from the location already set, so that its other fields survive.
        Json loc = attrOr("MemoryLocation", Json::object());
        loc["Socket"] = filterDigitFromStr(parts[1]);
        loc["Channel"] = filterDigitFromStr(parts[2]);
        loc["Slot"] = filterDigitFromStr(parts[3]);
        setAttr("MemoryLocation", loc);
    }
}

// ---------------------------------------------------------------------------
// Offlining
// ---------------------------------------------------------------------------

Json Memory::checkOSSupport() {
    // Answers with code 0 for support or 1 with the reason. The configuration nests architecture,
    // then vendor, then a list of kernel version prefixes.
    auto os = ::OSInfo::getCachedOSInfo();
    if (!os || !os->is_object()) return pair(1, "Failed to get OS info.");
    auto field = [&](const char* k) -> std::string {
        auto it = os->find(k);
        return it != os->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string arch = field("Arch"), vendor = field("Vendor"), kernel = field("KernelVersion");
    if (vendor.empty() || kernel.empty() || arch.empty())
        return pair(1, "Failed to get memory isolation system version info.");
    auto cfg = JsonFile::load(CommonMethods::joinRoot(CONFIG_FILE));
    if (!cfg || !cfg->is_object()) return pair(1, "Failed to read the config of memory isolation.");
    Json supported = cfg->value("SupportedOSType", Json());
    if (!supported.is_object() || supported.empty() || !supported.contains(arch) || !supported[arch].is_object() ||
        supported[arch].empty())
        return pair(1, "The system does not support memory isolation.");
    const Json& vendors = supported[arch];
    if (vendors.contains(vendor) && vendors[vendor].is_array()) {
        // A plain text comparison with the start of the version: a prefix "4.19" accepts kernel
        // "4.19.90". Entries that are not strings are passed over.
        for (const auto& prefix : vendors[vendor])
            if (prefix.is_string() && text::startsWith(kernel, prefix.get<std::string>())) return pair(0, "OK");
    }
    return pair(1, text::format("The %s%s.%s, kernel:%s does not support memory isolation.", vendor.c_str(),
                                field("MajorVersion").c_str(), field("MinorVersion").c_str(), kernel.c_str()));
}

void Memory::increaseReqCnt() {
    auto& s = ms();
    std::unique_lock<std::mutex> g(reqMutex());
    // A capture that is handing over its text finishes first, so that no
    // captured text is lost and the new request gets a capture of its own.
    s.handedOver.wait(g, [&] { return !s.ending; });
    // Raised before anything can fail, so the request stays counted even when no capture can be
    // started.
    ++reqCnt();
    // One capture serves all requests that overlap.
    if (s.running) return;
    const std::string path = HostPath::get(kmsgPath);
    // Non-blocking, so that pump() returns at the end of the log instead of waiting for the next
    // message.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        LOG_ERROR(libLog(), text::format("Failed to open %s: %s", kmsgPath, std::strerror(errno)));
        return;
    }
    // Only what the kernel logs from now on: this reader's position starts
    // at the end and is its own.
    ::lseek(fd, 0, SEEK_END);
    {
        // Here the pump mutex is taken while the request mutex is held. captureLoop() holds only
        // one of them at a time, so the two cannot block each other.
        std::lock_guard<std::mutex> p(s.pumpMutex);
        s.fd = fd;
    }
    // Set before the thread exists. The thread's first step needs the request mutex, so it does
    // not look at the state until this method has returned.
    s.running = true;
    if (!threads::tryStartDetached([] { captureLoop(&reqMutex(), &reqCnt()); })) {
        // No capture for this request, as when the log cannot be opened.
        LOG_ERROR(libLog(), "Failed to start the kernel log capture.");
        s.running = false;
        std::lock_guard<std::mutex> p(s.pumpMutex);
        ::close(s.fd);
        s.fd = -1;
    }
}

// An empty writer brings back the default one.
void Memory::setPageWriter(PageWriter writer) {
    std::lock_guard<std::mutex> g(ms().writerMutex);
    ms().writer = std::move(writer);
}

// Returns true once the write has been tried, even if the kernel refused it, because the verdict
// is then read from the log. False means that the file does not exist or took no bytes.
bool Memory::writeSoftOfflinePage(const std::string& path, uint64_t address) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return false;
    // The address is written as decimal text: 0x1000 becomes "4096".
    const std::string text = std::to_string(address);
    LOG_INFO(libLog(), text::format("Soft offline memory address: %s", text.c_str()));
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        // The kernel refuses pages it cannot take this way; its verdict is
        // in its log.
        LOG_INFO(libLog(), text::format("Soft offline memory address: %s exception: %s", text.c_str(),
                                        std::strerror(errno)));
        return true;
    }
    ssize_t n = ::write(fd, text.data(), text.size());
    // Saved at once, as close() may change errno before the message is made.
    const int err = errno;
    ::close(fd);
    if (n == 0) return false;
    if (n < 0)
        LOG_INFO(libLog(), text::format("Soft offline memory address: %s exception: %s", text.c_str(),
                                        std::strerror(err)));
    return true;
}

// Runs the writer on a thread of its own and waits for it only for a limited time, then looks for
// the verdict. It relies on the capture that increaseReqCnt() started; without one there is no new
// text to search.
Json Memory::softOffLine(uint64_t address) {
    struct WriterState {
        Interrupt done;
        std::atomic<bool> success{false};
    };
    // Shared with the thread, because the writer may still be busy when the wait runs out and this
    // method returns.
    auto state = std::make_shared<WriterState>();
    PageWriter writer;
    {
        std::lock_guard<std::mutex> g(ms().writerMutex);
        // Copied under the lock, so a later setPageWriter() does not touch a write in progress.
        writer = ms().writer ? ms().writer : PageWriter(&Memory::writeSoftOfflinePage);
    }
    const bool started = threads::tryStartDetached([state, writer, path = HostPath::get(softOfflinePath), address] {
        // An exception leaving a detached thread would end the process. After a caught one the
        // trigger below still fires, so the caller need not sit out the full wait.
        try {
            if (writer(path, address)) state->success = true;
        } catch (const std::exception& e) {
            LOG_ERROR(libLog(), text::format("Soft offline writer failed: %s", e.what()));
        }
        state->done.trigger();
    });
    if (!started) {
        LOG_ERROR(libLog(), "Failed to start the soft offline writer.");
        return pair(1, "Failed to soft offline memory.");
    }
    Clock::get()->waitFor(WRITER_WAIT, &state->done);
    // Covers a writer that reported failure as well as one that did not finish in time.
    if (!state->success) return pair(1, "Failed to soft offline memory.");
    Json result = resultFail();
    // Looks at most twice. Each checkResult() waits before it reads, so the second look gives a
    // late kernel message more time; any verdict ends the loop.
    for (int i = 0; i < 2; ++i) {
        result = checkResult(address);
        if (result[0] != getResultFail) break;
    }
    return result;
}

// Shortens each record to its priority and its message: "6,1201,5340012,-;Soft offline" becomes
// "<6>Soft offline". A line of another form is kept as it is.
std::string Memory::formatKmsg(const std::string& raw) {
    static const text::Regex record("([0-9]+),[0-9]+,[0-9]+,[^;]*;(.*)");
    std::string out;
    for (const auto& line : text::split(raw, "\n")) {
        if (line.empty() || line[0] == ' ') continue;  // continuation lines carry key=value pairs
        if (auto m = record.fullmatch(line))
            out += "<" + m->group(1) + ">" + m->group(2) + "\n";
        else
            out += line + "\n";
    }
    return out;
}

Json Memory::checkResult(uint64_t address) {
    Json table;
    {
        auto& s = ms();
        std::lock_guard<std::mutex> g(s.tableMutex);
        // Loaded at the first request. A file that cannot be read is not remembered, so the next
        // call tries again; a file without the section is remembered as an empty table, which
        // matches nothing.
        if (!s.softOfflineKeyStrDict) {
            auto cfg = JsonFile::load(CommonMethods::joinRoot(CONFIG_FILE));
            if (!cfg || !cfg->is_object()) {
                LOG_ERROR(libLog(), text::format("Failed to read memory config file: %s", CONFIG_FILE));
                return resultFail();
            }
            Json soft = cfg->value("SoftOffline", Json::object());
            s.softOfflineKeyStrDict = soft.is_object() ? soft : Json::object();
            LOG_INFO(libLog(), text::format("Get soft offline config: %s", text::pyStr(*s.softOfflineKeyStrDict).c_str()));
        }
        table = *s.softOfflineKeyStrDict;
    }
    const long page = ::sysconf(_SC_PAGESIZE);
    // The kernel names the page by its frame number, the address divided by the page size: with
    // 4096-byte pages 0x12345678 gives "0x12345". 4096 is also used if the page size cannot be
    // found out.
    const std::string pfn = text::format("0x%llx", static_cast<unsigned long long>(address / (page > 0 ? page : 4096)));
    // Gives the kernel time to log its verdict before the text is collected.
    Clock::get()->waitFor(RESULT_WAIT);
    pump();  // what the kernel logged up to now, without waiting for the next capture pass
    std::optional<std::string> captured;
    try {
        captured = CommonFile::load(capturePath());
    } catch (const std::exception& e) {
        LOG_INFO(libLog(), text::format("Failed to read rotate file: %s, reason is %s", capturePath().c_str(), e.what()));
        return resultFail();
    }
    if (!captured || captured->empty()) return resultFail();
    // The table leads from a message pattern to a result code, and the first pattern that matches
    // decides.
    for (const auto& [fragment, code] : table.items()) {
        // The frame number ties the message to this page: the optional colon and the space after
        // it keep "0x12345" from matching "0x123456". The fragment is not escaped, so it works as
        // a regular expression.
        const text::Regex re(text::Regex::escape(pfn) + ":? " + fragment, text::Regex::ICASE | text::Regex::MULTILINE);
        if (re.search(*captured)) return pair(code.get<int>(), pair(code.get<int>(), fragment));
    }
    return resultFail();
}

// Waits until the capture thread has handed over its text, so the request count must be back at
// zero beforehand or this does not return. Only then are the module list, the result table and the
// writer reset.
void Memory::resetForTest() {
    auto& s = ms();
    for (;;) {
        {
            std::lock_guard<std::mutex> g(reqMutex());
            if (!s.running && !s.ending) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::lock_guard<std::mutex> g(s.listMutex);
        s.memItemList.clear();
    }
    {
        std::lock_guard<std::mutex> g(s.tableMutex);
        s.softOfflineKeyStrDict.reset();
    }
    setPageWriter(nullptr);
}

}  // namespace Linux
