/*
 * Takes an upgrade request from its first check to an unpacked, verified package. postRequest
 * binds and checks the fields, and upgradeProc copies them into a second Upgrade object whose
 * execThreadProc runs on a detached thread: download, signature check, then the upgrade itself.
 * The steps hand results on through members, so their order matters: checkUpgradeParams settles
 * the suffixes and local file names that _execUpload needs, and _execUpload sets the upgradePath
 * against which later steps resolve names. Task counters, the worker count and the cached public
 * key are shared by the whole process, under separate mutexes. Results travel as a two-item array
 * of code and message or data.
 */
#include "lib/common/upgrade/Upgrade.h"

#include <fcntl.h>
#include <glob.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>
#include <stdexcept>

#include "lib/common/CommandManage/CommandManage.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/OSInfo/OSInfo.h"
#include "lib/common/file/SafeDir.h"
#include "lib/common/file/CommonFile.h"
#include "lib/common/file/JsonFile.h"
#include "lib/common/file/ZipFile.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/cdev/Register.h"
#include "lib/common/task/Task.h"
#include "lib/common/text/Regex.h"
#include "lib/common/time/Clock.h"
#include "lib/common/upgrade/GlobalVariable.h"
#include "lib/common/upgrade/Upload.h"
#include "lib/common/CommonMethods/ResultPair.h"
#include "lib/common/thread/ThreadStart.h"

namespace fs = std::filesystem;

namespace {

// Guards g_pubKeyObj. It is held just to copy or set the pointer, not while a key file is read or
// gpgv runs.
std::mutex g_keyMutex;

// The one lock of the update requests, and the counters of asynchronous tasks.
std::mutex g_upgMutex;
// Guards the three counters and the flag below. It is separate from g_upgMutex because postRequest
// reads the total while it already holds that lock, and a std::mutex must not be locked twice by
// one thread.
std::mutex g_taskNumLock;
int g_upgTaskNum = 0;
int g_drvTaskNum = 0;
int g_fpgaTaskNum = 0;
// A flag, not a count: it follows the sign of the last change reported for the Olvu type.
bool g_olvuIsUpgrading = false;

// Running SimpleUpdate workers (tests wait for them).
std::mutex g_workerMutex;
// Signalled under g_workerMutex each time g_workers falls; waitWorkerIdle sleeps on it.
std::condition_variable g_workerCv;
int g_workers = 0;

// The decoded key packets, null until the first successful import. The string is const and shared,
// so a verification can go on using its copy of the pointer after the lock is released or the
// cache is reset.
std::shared_ptr<const std::string> g_pubKeyObj;

// The error_code form does not throw: a path that cannot be examined counts as missing. Links are
// followed, so a dangling link is missing too.
bool upgradeExists(const std::string& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The length test comes first because the subtraction would wrap around for a string shorter than
// the suffix.
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The seven armor header lines, lower-cased for a search without regard to case.
const std::vector<std::string>& armorHeaders() {
    static const std::vector<std::string> h = {
        "-----begin pgp message-----",           "-----begin pgp public key block-----",
        "-----begin pgp signature-----",         "-----begin pgp signed message-----",
        "-----begin pgp armored file-----",      "-----begin pgp private key block-----",
        "-----begin pgp secret key block-----",
    };
    return h;
}

// The CRC-24 that OpenPGP armor carries after its data. The bytes are read as unsigned char, since
// a negative char would spread its sign bits over the whole register.
long crc24(const std::string& data) {
    long crc = 0xB704CEL;
    for (unsigned char c : data) {
        // The byte is lined up with the top eight bits of the 24-bit register, which the eight
        // shifts below then push out one at a time.
        crc ^= static_cast<long>(c) << 16;
        for (int i = 0; i < 8; ++i) {
            crc <<= 1;
            // Bit 24 set means a one was shifted out of the register. The polynomial has that bit
            // set as well, so the XOR clears it and the value is back within 24 bits before the
            // next shift.
            if (crc & 0x1000000) crc ^= 0x1864CFBL;
        }
    }
    return crc & 0xFFFFFFL;
}

// Decodes radix-64 text and throws std::runtime_error if it is malformed. dearmor uses it for the
// body and for the short checksum line.
std::string base64Decode(const std::string& in) {
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
    if (!ctx) throw std::runtime_error("out of memory");
    EVP_DecodeInit(ctx.get());
    // Four characters give at most three bytes, and the extra 4 covers a short remainder: 8
    // characters reserve 8 / 4 * 3 + 4 = 10 bytes for at most 6 of output.
    std::string out(in.size() / 4 * 3 + 4, '\0');
    int n = 0, m = 0;
    // EVP_DecodeUpdate returns 0 when it has met the end of the data and 1 when more may follow.
    // Both are successes, so just a negative result is an error. EVP_DecodeFinal fails when an
    // incomplete group of characters is left over.
    if (EVP_DecodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) < 0 ||
        EVP_DecodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) < 0)
        throw std::runtime_error("invalid radix-64 data");
    // Cuts the buffer from its reserved size to the bytes really written; dearmor relies on this
    // when it tests for empty data and for a checksum of exactly three bytes.
    out.resize(static_cast<size_t>(n + m));
    return out;
}

// The binary packets of one armored block that starts at its header line.
std::string dearmor(const std::string& block) {
    // Works line by line: skip the armor headers, join the data lines, stop at the tail line, then
    // decode, compare the checksum if there is one, and look at the first packet. Each failure
    // throws, and importKey turns that into an error result.
    auto lines = text::split(block, "\n");
    size_t i = 1;  // after the header line
    // Armor headers ("Key: value") up to the blank line.
    while (i < lines.size() && !text::strip(lines[i]).empty()) {
        // A colon is not a radix-64 character, so a line without one is already data and must not
        // be skipped as a header.
        if (lines[i].find(':') == std::string::npos) break;  // no headers and no blank line
        ++i;
    }
    std::string body;
    std::optional<std::string> checksum;
    // A block cut off before its tail line is refused, even if what was read so far would decode.
    bool ended = false;
    for (; i < lines.size(); ++i) {
        std::string l = text::strip(lines[i]);
        // This also passes over the blank line that ended the header loop.
        if (l.empty()) continue;
        if (l.rfind("-----END", 0) == 0 || l.rfind("-----end", 0) == 0) {
            ended = true;
            break;
        }
        // The checksum has a line of its own that starts with '='. Padding at the end of a data
        // line is not affected, because only the first character is tested.
        if (l[0] == '=') {
            checksum = l.substr(1);
            continue;
        }
        body += l;
    }
    if (!ended) throw std::runtime_error("no armor tail line");
    std::string data = base64Decode(body);
    if (data.empty()) throw std::runtime_error("empty armored block");
    // The checksum is optional: without one the data is taken as decoded, but one that is present
    // must match.
    if (checksum) {
        std::string c = base64Decode(*checksum);
        if (c.size() != 3) throw std::runtime_error("invalid armor checksum");
        // The three bytes are stored highest first: 0x12, 0x34, 0x56 become 0x123456. The casts to
        // unsigned char keep bytes from 0x80 up from turning negative.
        long want = (static_cast<unsigned char>(c[0]) << 16) | (static_cast<unsigned char>(c[1]) << 8) |
                    static_cast<unsigned char>(c[2]);
        if (want != crc24(data)) throw std::runtime_error("armor checksum mismatch");
    }
    unsigned char first = static_cast<unsigned char>(data[0]);
    // The top bit is set in the first byte of every OpenPGP packet, so data without it is
    // something else.
    if (!(first & 0x80)) throw std::runtime_error("not OpenPGP data");
    // Bit 6 tells the two header formats apart: the newer one keeps the tag in the low six bits,
    // the older one in bits 2 to 5. Thus 0xC6 gives 0xC6 & 0x3F = 6, and 0x99 gives (0x99 >> 2) &
    // 0x0F = 6. Tag 6 is a public key, so a block that begins with a signature or a secret key is
    // refused. Packets after the first are not looked at.
    int tag = (first & 0x40) ? (first & 0x3F) : ((first >> 2) & 0x0F);
    if (tag != 6) throw std::runtime_error("no public key");
    return data;
}

// A private directory for one gpgv run, removed with the object.
struct PrivateDir {
    std::string path;
    // mkdtemp replaces the six X in place, hence the writable, zero-terminated copy, and creates
    // the directory with access for its owner alone. If it fails the constructor throws and the
    // destructor does not run, which is right because nothing was created.
    PrivateDir() {
        std::string tmpl = (fs::temp_directory_path() / "olvu_gpgv_XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data())) throw std::runtime_error("cannot create a private directory");
        path = buf.data();
    }
    ~PrivateDir() {
        // The error_code form keeps a failed removal from throwing out of a destructor, which
        // would end the process.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

// Null stands for "not given" in the later checks: a null DownloadViaVemo, for instance, lets
// _execUpload choose by image type. TaskId 0 marks a request that belongs to no numbered task and
// works in the common workspace.
Upgrade::Upgrade() : BaseLibClass(Bare{}) {
    initCleanupIdentity();
    for (const char* k : {"ImageURI", "SignalURI", "CrlURI", "ImageType", "TransferProtocol", "Parameter",
                          "ActiveMethod", "Name", "DownloadViaVemo"})
        setAttr(k, nullptr);
    setAttr("TimeOut", 0);
    setAttr("AllowStop", false);
    setAttr("TaskId", 0);
}

const MethodTable& Upgrade::methods() const {
    static const MethodTable table = MethodTable()
                                         .request("postRequest", &Upgrade::postRequest, 0, 1)
                                         .request("startRequest", &Upgrade::startRequest, 0, 0)
                                         .request("stopRequest", &Upgrade::stopRequest, 0, 0)
                                         .call("isUpgAllowStop", &Upgrade::callIsUpgAllowStop, 0, 0);
    return table;
}

Json Upgrade::callIsUpgAllowStop(const CallArgs&) { return isUpgAllowStop(); }

// The names bindRequest accepts. TaskId is not among them, so a request that carries it is refused
// and cannot pick the task it runs under.
const std::vector<std::string>& Upgrade::requestKeys() {
    static const std::vector<std::string> v{"ImageURI", "SignalURI", "CrlURI",     "ImageType",       "TransferProtocol",
                                            "User",     "Password",  "Parameter",  "ActiveMethod",    "DownloadViaVemo",
                                            "AllowStop", "Name",     "TimeOut"};
    return v;
}

std::optional<std::vector<FieldSpec>> Upgrade::bindableFields() const {
    std::vector<FieldSpec> out;
    for (const auto& k : requestKeys()) out.push_back(FieldSpec{k, {}});
    return out;
}

// These two methods are accepted for the firmware shell type alone; checkUpgradeParams refuses
// them for the others.
const std::vector<std::string>& Upgrade::fpgaActiveMode() {
    static const std::vector<std::string> v{"WarmReboot", "ColdReboot"};
    return v;
}

// At least one character is needed, so an empty string fails.
bool Upgrade::checkFormat(const std::string& t) {
    static const text::Regex re("^[a-z0-9A-Z_\\-:. ]+$");
    return re.match(t).has_value();
}

// ---------------------------------------------------------------------------
// Task accounting
// ---------------------------------------------------------------------------

void Upgrade::setUpgTaskIncNum(const std::string& upgType, int num) {
    // num is signed: a start reports a positive number and the end the same number negated. The
    // two must balance, because postRequest refuses requests while the total is above 0. For the
    // Olvu type, +1 sets the flag and -1 clears it; other types leave the flag alone. The total
    // counts every type, the other two counters one type each.
    std::lock_guard<std::mutex> lk(g_taskNumLock);
    g_upgTaskNum += num;
    if (upgType == UpgradeStatus::UPGRADE_TYPE_Olvu) g_olvuIsUpgrading = num > 0;
    if (upgType == UpgradeStatus::UPGRADE_TYPE_DRIVER) g_drvTaskNum += num;
    if (upgType == UpgradeStatus::UPGRADE_TYPE_FIRMWARE_SHELL) g_fpgaTaskNum += num;
    // Logged while the lock is still held, so the numbers on one line belong to the same moment.
    LOG_INFO(log(), text::format("%s upgrade task number changes by %d: upgTaskNum:%d, OlvuIsUpgrading:%s, "
                                 "drvTaskNum:%d, fpgaTaskNum:%d.",
                                 upgType.c_str(), num, g_upgTaskNum, g_olvuIsUpgrading ? "True" : "False",
                                 g_drvTaskNum, g_fpgaTaskNum));
}

// Hands out the lock postRequest holds for its whole run, so that other code can exclude new
// requests. A thread that already holds it must not call postRequest.
std::mutex& Upgrade::upgMutex() { return g_upgMutex; }

// The number is a snapshot and may change as soon as this returns. A decision that depends on it
// needs an outer lock against new starts; postRequest asks while holding g_upgMutex.
int Upgrade::getUpgTaskNum() {
    std::lock_guard<std::mutex> lk(g_taskNumLock);
    return g_upgTaskNum;
}

int Upgrade::getFpgaTaskNum() {
    std::lock_guard<std::mutex> lk(g_taskNumLock);
    return g_fpgaTaskNum;
}

int Upgrade::getDrvTaskNum() {
    std::lock_guard<std::mutex> lk(g_taskNumLock);
    return g_drvTaskNum;
}

bool Upgrade::isOlvuUpgrading() {
    std::lock_guard<std::mutex> lk(g_taskNumLock);
    return g_olvuIsUpgrading;
}

std::mutex& Upgrade::taskCollLock() {
    static std::mutex m;
    return m;
}

// One object for the whole process, returned by reference with no lock taken here, so a caller has
// to hold one for as long as it uses the reference. It starts with the software type and an empty
// "Name" array.
Json& Upgrade::upgTaskCollDict() {
    static Json d = Json{{UpgradeStatus::UPGRADE_TYPE_SOFTWARE, Json{{"Name", Json::array()}}}};
    return d;
}

// ---------------------------------------------------------------------------
// Directories
// ---------------------------------------------------------------------------

void Upgrade::removeDir(const std::string& path) {
    // Through descriptors: a link inside (or swapped in) is removed, never
    // followed.
    if (!SafeDir::removeTree(path))
        LOG_ERROR(log(), text::format("Remove %s failed: %s", path.c_str(), std::strerror(errno)));
}

bool Upgrade::rootOnlyWorkspace(const std::string& dir, bool create) {
    // Below the log directory the whole chain from the log directory down
    // is checked (a "tmp" made by someone else refuses everything in it);
    // anywhere else the directory itself.
    const std::string base = logDir();
    // The test for '/' keeps a sibling from passing as a child: with base "/x/log", "/x/log/tmp"
    // is below it but "/x/logs" is not. The size comparison before it keeps the index within the
    // string.
    const bool below = dir == base || (dir.size() > base.size() && dir.compare(0, base.size(), base) == 0 &&
                                       dir[base.size()] == '/');
    std::string error;
    if (SafeDir::checkRootOnly(below ? base : dir, dir, create, error)) return true;
    LOG_ERROR(log(), error);
    return false;
}

// Below the log directory, the log directory itself is made first and rootOnlyWorkspace then
// creates and checks the rest. Any other path, the log directory itself included, is just created.
// Exceptions are logged and become false, so callers need to test nothing but the result.
bool Upgrade::makeUpgradeDir(const std::string& path) {
    try {
        const std::string base = logDir();
        if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 && path[base.size()] == '/') {
            CommonMethods::makeDirs(base, 0750);
            return rootOnlyWorkspace(path, true);
        }
        CommonMethods::makeDirs(path, 0750);
        // Tested afresh, so a plain file that already has this name counts as a failure.
        return fs::is_directory(path);
    } catch (const std::exception& e) {
        LOG_ERROR(log(), text::format("Create %s failed: %s", path.c_str(), e.what()));
        return false;
    }
}

// Task 0, Olvu packages and workers without a prefix use the common workspace; the others get a
// folder of their own. With prefixPath "/a/t7", a driver upgrade of task 7 goes to
// "/a/t7/upgrade". Two upgrades that share the common workspace must not overlap, because
// _execUpload empties it.
std::string Upgrade::getDownLoadUpgradePath() const {
    if (taskId() == 0 || field("ImageType") == UpgradeStatus::UPGRADE_TYPE_Olvu || prefixPath.empty())
        return workspacePath();
    return prefixPath + "/upgrade";
}

// ---------------------------------------------------------------------------
// The SimpleUpdate request
// ---------------------------------------------------------------------------

Json Upgrade::checkUpgradeParams() {
    // Besides checking, this rewrites the request: the URIs lose their server part, the server
    // goes to ServerIPAddress and ServerPort, and imageSuffix, checkSuffix and upgradeFileInfo_
    // are filled. It should therefore run once per bound request, as a second run would find no
    // server left in ImageURI. A refusal halfway leaves the changes made up to then.
    const Json proto = attrOr("TransferProtocol");
    const std::string protocol = proto.is_string() ? proto.get<std::string>() : "";
    const bool cdrom = protocol == TransferPortocol::t_CDROM;
    if (protocol != TransferPortocol::t_SFTP && !cdrom) return pair(400, "TransferProtocol is not supported.");
    if (!cdrom && Register::getNetworkType() == Register::NetworkTypeUSB)
        return pair(400, text::format("%s TransferProtocol is not supported in usb.", protocol.c_str()));
    Json image = attrOr("ImageURI"), signal = attrOr("SignalURI"), crl = attrOr("CrlURI");
    // Null and the empty string both count as not given. A value of another type, such as a
    // number, counts as given and is refused below.
    const bool crlGiven = !crl.is_null() && !(crl.is_string() && crl.get<std::string>().empty());
    if (!image.is_string()) return pair(400, "ImageURI is invalid.");
    if (!signal.is_string()) return pair(400, "SignalURI is invalid.");
    if (crlGiven && !crl.is_string()) return pair(400, "CrlURI is invalid.");
    if (image.get<std::string>().empty()) return pair(400, "ImageURI can not be empty.");
    if (signal.get<std::string>().empty()) return pair(400, "SignalURI can not be empty.");
    const std::string type = field("ImageType");
    if (!attrOr("ImageType").is_string() ||
        std::find(upgSupportType.begin(), upgSupportType.end(), type) == upgSupportType.end())
        return pair(400, "ImageType is not supported.");
    // Checked whenever a CRL is given, even with an .asc signature that makes no use of it. The
    // comparison is case-sensitive, unlike that of the image suffix: "a.CRL" is refused.
    if (crlGiven && !endsWith(crl.get<std::string>(), ".crl")) return pair(400, "CrlURI only support .crl file.");

    // Image address.
    std::string uri = image.get<std::string>();
    std::string low = text::lower(uri);
    imageSuffix.clear();
    // The first entry that matches wins, so if one suffix is the end of another the longer must
    // come first in the list. The lower-case form found here also names the local copy: "Pkg.ZIP"
    // is stored as "imageURI.zip".
    for (const auto& sfx : upgradeFileSuffix) {
        if (endsWith(low, sfx)) {
            imageSuffix = sfx;
            break;
        }
    }
    if (imageSuffix.empty()) {
        Json list = Json::array();
        for (const auto& sfx : upgradeFileSuffix) list.push_back(sfx);
        return pair(400, text::format("ImageURI only support %s files.", text::pyRepr(list).c_str()));
    }
    if (type == UpgradeStatus::UPGRADE_TYPE_FIRMWARE_SHELL && imageSuffix != ".tar.gz")
        return pair(400, "Firmware upgrade package only support tar.gz.");
    // A CD-ROM path names no server. With the slash in front, the split below finds an empty host
    // and leaves the whole path: "dir/a.iso" becomes "/dir/a.iso". Reading the first character is
    // valid because empty URIs were refused above.
    if (cdrom && uri[0] != '/') uri = "/" + uri;
    size_t slash = uri.find('/');
    if (slash == std::string::npos) return pair(400, "ImageURI is invalid.");
    // For "ADDR:2022/pkg/a.zip" the first slash is at 9, so host is "ADDR:2022" and ImageURI
    // becomes "/pkg/a.zip". The colon at 4 then splits host into address "ADDR" and port "2022".
    std::string host = uri.substr(0, slash);
    setAttr("ImageURI", uri.substr(slash));
    if (!cdrom) {
        std::string address = host;
        // Stays null when the URI names no port. A port from the URI is kept as a string while the
        // default is a number; ServerPort is Json and can hold either.
        Json port;
        size_t colon = host.rfind(':');
        if (colon != std::string::npos) {
            address = host.substr(0, colon);
            port = host.substr(colon + 1);
        }
        if (CommonMethods::IPFormatChk(address) == 0)
            return pair(400, text::format("ServerIP:%s is invalid.", address.c_str()));
        if (!port.is_null()) {
            if (!CommonMethods::checkServerPort(port))
                return pair(400, text::format("ServerPort:%s is invalid.", port.get<std::string>().c_str()));
        } else {
            // A negative number means the protocol has no default port.
            int d = TransferPortocol::getDefaultPort(protocol);
            if (d < 0) return pair(400, "TransferProtocol is not supported.");
            port = d;
        }
        ServerIPAddress = address;
        ServerPort = port;
    }

    // Signature file.
    std::string sig = signal.get<std::string>();
    if (cdrom && sig[0] != '/') sig = "/" + sig;
    slash = sig.find('/');
    if (slash == std::string::npos) return pair(400, "SignalURI is invalid.");
    // Whatever stands before the first slash is dropped here, and for the CRL further down as
    // well: the files are all fetched from the server that ImageURI names.
    sig = sig.substr(slash);
    setAttr("SignalURI", sig);
    // Looking at the last path component alone keeps a dot in a directory name from being taken
    // for the suffix. "/pkg/a.zip.asc" gives "a.zip.asc", whose last dot is at 5, so checkSuffix
    // is ".asc".
    std::string last = sig.substr(sig.rfind('/') + 1);
    size_t dot = last.rfind('.');
    if (dot == std::string::npos) return pair(400, "SignalURI is not effective.");
    checkSuffix = text::lower(last.substr(dot));
    const std::string localImage = "imageURI" + imageSuffix;
    // The order is fixed as image, signature, CRL, because _execUpload pairs these names with the
    // remote paths by position. A .zip with a .cms signature gives "imageURI.zip",
    // "imageURI.zip.cms" and "imageURI.zip.crl".
    upgradeFileInfo_ = {localImage};
    if (checkSuffix == AscType) {
        upgradeFileInfo_.push_back(localImage + AscType);
    } else if (checkSuffix == CmsType) {
        // A CMS signature cannot do without its CRL, whereas for .asc the field stays as it was
        // sent and nothing is downloaded for it.
        if (crl.is_null() || (crl.is_string() && crl.get<std::string>().empty()))
            return pair(400, "CrlURI can not be empty.");
        if (!crl.is_string()) return pair(400, "CrlURI is invalid.");
        std::string c = crl.get<std::string>();
        if (cdrom && c[0] != '/') c = "/" + c;
        slash = c.find('/');
        if (slash == std::string::npos) return pair(400, "CrlURI is invalid.");
        setAttr("CrlURI", c.substr(slash));
        upgradeFileInfo_.push_back(localImage + CmsType);
        upgradeFileInfo_.push_back(localImage + ".crl");
    } else {
        return pair(400, "SignalURI only support .asc and .cms file.");
    }

    // The CD-ROM needs no login, so the credentials are looked at for the network protocol alone.
    if (!cdrom && !CommonMethods::checkUserInfo(attrOr("User"), attrOr("Password")))
        return pair(400, "User or Password is invalid.");

    Json param = attrOr("Parameter");
    // A driver upgrade must have a Parameter made of word characters, '&', '.', ',' and '-'. For
    // the other types it is optional, and a blank string is turned into null so that later steps
    // see it as not given.
    if (type == UpgradeStatus::UPGRADE_TYPE_DRIVER) {
        if (!param.is_string() || param.get<std::string>().empty() ||
            !CommonMethods::isLegalOfInputParam("^[&\\w.,-]+$", param.get<std::string>()))
            return pair(400, "Parameter is invalid.");
    } else if (!param.is_null()) {
        if (!param.is_string()) return pair(400, "Parameter is invalid.");
        if (text::strip(param.get<std::string>()).empty()) {
            LOG_INFO(log(), "Parameter is empty, it is ignored.");
            setAttr("Parameter", nullptr);
        }
    }

    Json active = attrOr("ActiveMethod");
    // An empty string is stored as null, so that "not given" has a single form for the worker.
    if (active.is_string() && active.get<std::string>().empty()) active = nullptr;
    setAttr("ActiveMethod", active);
    if (!active.is_null()) {
        const auto& fpga = fpgaActiveMode();
        if (!active.is_string() || std::find(upgActiveType.begin(), upgActiveType.end(),
                                             active.get<std::string>()) == upgActiveType.end())
            return pair(400, "ActiveMethod is invalid.");
        // WarmReboot with a driver image, for example, is a known method but ends in a refusal
        // here.
        if (std::find(fpga.begin(), fpga.end(), active.get<std::string>()) != fpga.end() &&
            type != UpgradeStatus::UPGRADE_TYPE_FIRMWARE_SHELL)
            return pair(400, text::format("ImageType:%s does not support ActiveMethod:%s.", type.c_str(),
                                          active.get<std::string>().c_str()));
    }
    return pair(200, "Check upgrade parameters successfully.");
}

void Upgrade::forgetCredentials() {
    for (const char* k : {"User", "Password"}) {
        Json v = attrOr(k);
        if (v.is_string()) {
            std::string t = v.get<std::string>();
            if (!t.empty()) OPENSSL_cleanse(t.data(), t.size());
        }
        setAttr(k, nullptr);
    }
}

// Returns null on success and [400, message] on refusal, so callers test is_null(). The names are
// all checked before the first value is set, so a refused request changes nothing. Value types are
// left to checkUpgradeParams, and a field the request omits keeps the value the object already
// has.
Json Upgrade::bindRequest(const Json& data, const std::vector<std::string>& keys) {
    if (data.is_null()) return pair(400, "Request data is None.");
    if (!data.is_object()) return pair(400, "Request data is not json.");
    for (auto it = data.begin(); it != data.end(); ++it)
        if (std::find(keys.begin(), keys.end(), it.key()) == keys.end())
            return pair(400, text::format("Invalid parameter: %s.", it.key().c_str()));
    for (auto it = data.begin(); it != data.end(); ++it) setAttr(it.key(), it.value());
    return nullptr;
}

// The lock is held from the status test until upgradeProc has set the status to uploading. Without
// that, two requests could both find the state done and start together. It is released when the
// worker has been launched, not when the upgrade ends; from then on the status turns other
// requests away. A task with no recorded status counts as done.
Json Upgrade::postRequest(const CallArgs& args) {
    std::lock_guard<std::mutex> lk(g_upgMutex);
    std::string state = UpgradeStatus::getStatus(taskId()).value_or(UpgradeStatus::s_done);
    if (state != UpgradeStatus::s_done)
        return pair(400, text::format("Current upgrade status is %s. Please try it later.", state.c_str()));
    int running = getUpgTaskNum();
    if (running > 0)
        return pair(400, text::format("%d AsynchronousUpdate tasks are running. Please try it later.", running));
    Json r = bindRequest(args.data, requestKeys());
    if (!r.is_null()) return r;
    if (args.size() > 0) LOG_INFO(log(), "SimpleUpdate request from " + text::pyStr(args.item(0)) + ".");
    r = checkUpgradeParams();
    // The credentials are dropped on this path too, since no worker will need them.
    if (r[0] != 200) {
        forgetCredentials();
        return r;
    }
    r = upgradeProc();
    forgetCredentials();  // the worker holds its own copy
    return r;
}

Json Upgrade::upgradeProc() {
    const long long tid = taskId();
    UpgradeStatus::setProgressInfo(tid, nullptr, nullptr, nullptr, task.get());
    // Set before the thread exists, so that the next request finds the upgrade running even if the
    // worker has not been scheduled yet.
    UpgradeStatus::setStatus(UpgradeStatus::s_uploading, tid, task.get());
    UpgradeStatus::setObjectAndType(nullptr, field("ImageType"), tid);
    LOG_INFO(log(), text::format("Start upgrade successfully. ServerIPAddress:%s, ServerPort:%s, ImageURI:%s, "
                                 "SignalURI:%s, ImageType:%s, TransferProtocol:%s, Parameter:%s, ActiveMethod:%s, "
                                 "DownloadViaVemo:%s, AllowStop:%s.",
                                 ServerIPAddress.c_str(), text::pyStr(ServerPort).c_str(), field("ImageURI").c_str(),
                                 field("SignalURI").c_str(), field("ImageType").c_str(),
                                 field("TransferProtocol").c_str(), text::pyStr(attrOr("Parameter")).c_str(),
                                 text::pyStr(attrOr("ActiveMethod")).c_str(),
                                 text::pyStr(attrOr("DownloadViaVemo")).c_str(),
                                 text::pyStr(attrOr("AllowStop")).c_str()));
    std::shared_ptr<Upgrade> worker = newWorker();
    // The attributes, the credentials among them, are copied before postRequest clears its own.
    // The members below are not attributes and have to be copied one by one; a new member the
    // worker needs must be added here.
    for (const auto& name : attrNames()) worker->setAttr(name, attrOr(name));
    worker->ServerIPAddress = ServerIPAddress;
    worker->ServerPort = ServerPort;
    worker->imageSuffix = imageSuffix;
    worker->checkSuffix = checkSuffix;
    worker->upgradeFileInfo_ = upgradeFileInfo_;
    worker->prefixPath = prefixPath;
    worker->task = task;
    // Taken before the thread starts, so there is no gap in which the slot looks free. If the
    // start fails it is given back below, because execThreadProc will not run.
    if (tid == 0) worker->takeSlot();
    // The lambda holds a shared_ptr, which keeps the worker alive on its thread after this object
    // is gone.
    if (!runDetached([worker] { worker->execThreadProc(); })) {
        const std::string msg = "Failed to start upgrade.";
        // A failure to record the error must not keep the slot from being released or the task
        // from being finished.
        try {
            UpgradeStatus::setErrorMsg(UpgradeStatus::s_error, msg, tid, task.get());
        } catch (const std::exception&) {
            LOG_EXCEPTION(log(), msg);
        }
        if (tid == 0) worker->releaseSlot();
        if (task) task->finishTask();
        return pair(400, msg);
    }
    return pair(200, "Start upgrade successfully.");
}

bool Upgrade::runDetached(std::function<void()> fn) {
    {
        // Counted before the thread starts, so a waitWorkerIdle call right after this one cannot
        // see zero while the worker is still on its way. The failure path below takes the count
        // back.
        std::lock_guard<std::mutex> wl(g_workerMutex);
        ++g_workers;
    }
    const bool started = threads::tryStartDetached([fn = std::move(fn)] {
        // An exception that left a thread function would end the process, and here it would also
        // skip the decrement that waitWorkerIdle depends on.
        try {
            fn();
        } catch (...) {
            LOG_EXCEPTION(log(), "Upgrade worker has exception.");
        }
        std::lock_guard<std::mutex> wl(g_workerMutex);
        // The count falls while the lambda still holds fn, so the objects fn keeps alive may be
        // destroyed a moment after waitWorkerIdle has returned.
        --g_workers;
        g_workerCv.notify_all();
    });
    if (!started) {
        LOG_ERROR(log(), "Failed to start an upgrade worker thread.");
        std::lock_guard<std::mutex> wl(g_workerMutex);
        --g_workers;
        g_workerCv.notify_all();
    }
    return started;
}

// True as soon as no worker is left, at once if none runs, and false on timeout. The condition is
// tested again after each wake-up, so a stray one does no harm.
bool Upgrade::waitWorkerIdle(double seconds) {
    std::unique_lock<std::mutex> lk(g_workerMutex);
    return g_workerCv.wait_for(lk, std::chrono::duration<double>(seconds), [] { return g_workers == 0; });
}

std::shared_ptr<Upgrade> Upgrade::newWorker() const { return std::make_shared<Upgrade>(); }

Json Upgrade::_execUpload() {
    // Empties and recreates the workspace, then downloads the files under the local names fixed by
    // checkUpgradeParams. Returns 200 when the files are in place; a filesystem exception goes up
    // to execThreadProc.
    const long long tid = taskId();
    UpgradeStatus::setProgressInfo(tid, "0", "uploading.", "uploading.", task.get());
    upgradePath = getDownLoadUpgradePath();
    claimDownloadDir(upgradePath);
    // The workspace's parents first: what someone else made there is neither
    // emptied nor used.
    if (!rootOnlyWorkspace(fs::path(upgradePath).parent_path().string(), true))
        return pair(400, text::format("Creating upgrade path:%s failed.", upgradePath.c_str()));
    // symlink_status looks at the entry itself, so a link is found even when its target is
    // missing. Removing the old tree first keeps files of an earlier upgrade from mixing with the
    // new ones.
    if (fs::exists(fs::symlink_status(upgradePath))) removeDir(upgradePath);
    if (!makeUpgradeDir(upgradePath))
        return pair(400, text::format("Creating upgrade path:%s failed.", upgradePath.c_str()));
    Upload up;
    up.ServerIP = ServerIPAddress;
    up.ServerPort = ServerPort;
    up.User = field("User");
    up.Password = field("Password");
    // From here on the downloader's copy is the one in use.
    forgetCredentials();
    up.TaskId = tid;
    up.setTaskObj(task);
    up.dstPath = upgradePath;
    // The remote paths are collected before ImageURI and the others are overwritten below.
    std::vector<std::string> remote{field("ImageURI"), field("SignalURI")};
    if (checkSuffix == CmsType) remote.push_back(field("CrlURI"));
    // Both lists run in the order image, signature, CRL, so equal positions belong together. For
    // an .asc signature both have two entries.
    for (size_t i = 0; i < remote.size() && i < upgradeFileInfo_.size(); ++i) {
        up.srcURIList.push_back(remote[i]);
        up.dstURIList.push_back(upgradePath + "/" + upgradeFileInfo_[i]);
    }
    // From here the attributes name the local files, which is what localPath and the verification
    // expect; before this line they held paths on the server.
    setAttr("ImageURI", up.dstURIList[0]);
    setAttr("SignalURI", up.dstURIList[1]);
    if (checkSuffix == CmsType && up.dstURIList.size() > 2) setAttr("CrlURI", up.dstURIList[2]);
    up.compressRatio = imageSuffix == ".iso" ? 1 : 4;
    // Any JSON type is reduced to yes or no. Null means yes except for the firmware shell type, 0
    // means no, and a string means yes unless it is empty, so "0" and "false" both count as yes.
    Json via = attrOr("DownloadViaVemo");
    bool viaVemo;
    if (via.is_null()) {
        viaVemo = field("ImageType") != UpgradeStatus::UPGRADE_TYPE_FIRMWARE_SHELL;
    } else if (via.is_boolean()) {
        viaVemo = via.get<bool>();
    } else if (via.is_number()) {
        viaVemo = via.get<double>() != 0;
    } else if (via.is_string()) {
        viaVemo = !via.get<std::string>().empty();
    } else {
        viaVemo = !via.empty();
    }
    Upload::registerWorker(tid);
    // checkUpgradeParams lets just two protocols through, so what is not SFTP is the CD-ROM.
    Json r = field("TransferProtocol") == TransferPortocol::t_SFTP ? up.execSftpDownload(viaVemo)
                                                                    : up.execCdromDownload(upgradePath);
    return r;
}

void Upgrade::execThreadProc() {
    // Each step runs only if the one before it succeeded, and exceptions become a 400 result, so
    // clearThreadProc is reached on every path with a result to report.
    Json result;
    bool active = false;
    try {
        result = _execUpload();
        if (result[0] == 200) {
            Json r = checkUpgradeFiles();
            if (r[0] != 200) {
                // The exact reason goes to the log; the result that is reported carries a general
                // message.
                LOG_ERROR(log(), text::format("Check upgrade files failed: %s", text::pyStr(r[1]).c_str()));
                result = pair(400, "Check upgrade files failed.");
            } else {
                UpgradeStatus::setStatus(UpgradeStatus::s_upgrading, taskId(), task.get());
                UpgradeStatus::setProgressInfo(taskId(), "0", "upgrading", "upgrading", task.get());
                result = execAndWatchUpgrade();
                // True only when execAndWatchUpgrade itself returned 200. A finished download with
                // a failed check leaves it false.
                active = result[0] == 200;
            }
        }
    } catch (const std::exception& e) {
        LOG_EXCEPTION(log(), "Upgrade has exception.");
        result = pair(400, e.what());
    }
    clearThreadProc(result, active);
}

// A missing field, null and a value that is not a string all read as "". Code that must tell these
// apart uses attrOr instead.
std::string Upgrade::field(const std::string& name) const {
    Json v = attrOr(name);
    return v.is_string() ? v.get<std::string>() : std::string();
}

// Anything but an integer reads as 0, which selects the common workspace and the slot.
long long Upgrade::taskId() const {
    Json v = attrOr("TaskId", 0);
    return v.is_number_integer() ? v.get<long long>() : 0;
}

std::string Upgrade::logDir() { return CommonMethods::joinRoot("log"); }

std::string Upgrade::workspacePath() { return logDir() + "/tmp/upgrade"; }

// Unlike getDownLoadUpgradePath, this makes no exception for the Olvu type: with a task and a
// prefix it is mounted below the prefix as well.
std::string Upgrade::mountPath() const {
    if (taskId() == 0 || prefixPath.empty()) return logDir() + "/tmp/mount";
    return prefixPath + "/mount";
}

// An empty field stays empty instead of turning into the directory itself, so callers can test for
// a missing name. With upgradePath "/w", "a.zip" gives "/w/a.zip", while an absolute path is
// returned as it stands.
std::string Upgrade::localPath(const std::string& name) const {
    std::string v = field(name);
    if (v.empty()) return v;
    if (v[0] == '/') return v;
    return (fs::path(upgradePath) / v).string();
}

std::optional<Json> Upgrade::cachedOSInfo() const { return OSInfo::getCachedOSInfo(); }

// ---------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------

Json Upgrade::execUpgradeCommand(const std::vector<std::string>& cmd, bool isOlvuUpgrade) {
    return CommandManage::execCommand(cmd, {}, isOlvuUpgrade);
}

Json Upgrade::execCmd(const std::vector<std::string>& cmd, const std::string& description, bool isOlvuUpgrade) {
    return describedRun(description, [&] { return execUpgradeCommand(cmd, isOlvuUpgrade); });
}

Json Upgrade::execCmdInGroup(const std::vector<std::string>& cmd, const std::string& description,
                             const std::function<void(int)>& onGroup) {
    return describedRun(description, [&] { return CommandManage::execCommandInGroup(cmd, onGroup); });
}

// The common ending of the exec functions. run returns [exit code, output]; 0 gives [OK, that
// whole pair] and any other code [ERROR, the pair]. After an exception the second item is a plain
// sentence, so a caller must check its type before indexing into it.
Json Upgrade::describedRun(const std::string& description, const std::function<Json()>& run) {
    try {
        Json ret = run();
        if (ret[0] != 0) {
            LOG_ERROR(log(), text::format("%s failed, message:%s.", description.c_str(), text::pyStr(ret).c_str()));
            return Json::array({CommonMethods::ERROR, ret});
        }
        LOG_INFO(log(), text::format("%s successfully.", description.c_str()));
        return Json::array({CommonMethods::OK, ret});
    } catch (const std::exception& e) {
        LOG_EXCEPTION(log(), description + " has exception.");
        return Json::array({CommonMethods::ERROR, text::format("%s failed.", description.c_str())});
    }
}

// For commands that come from a configuration file. A single word that is not a string empties the
// whole list, so a damaged command is refused rather than run with words left out. An empty list
// or an empty program name is refused in the same way.
Json Upgrade::execCmd(const Json& cmd, const std::string& description, bool isOlvuUpgrade) {
    std::vector<std::string> argv;
    if (cmd.is_array()) {
        for (const auto& w : cmd) {
            if (!w.is_string()) {
                argv.clear();
                break;
            }
            argv.push_back(w.get<std::string>());
        }
    }
    if (argv.empty() || argv[0].empty()) {
        LOG_ERROR(log(), text::format("%s failed, message:%s.", description.c_str(), "command is invalid."));
        return Json::array({CommonMethods::ERROR, Json::array({1, "command is invalid."})});
    }
    return execCmd(argv, description, isOlvuUpgrade);
}

// ---------------------------------------------------------------------------
// Verification
// ---------------------------------------------------------------------------

Json Upgrade::checkUpgradeFiles() {
    // Tests that the files exist before any verification tool is started, so that a missing file
    // gets a message of its own. On success the second item holds the local paths of image and
    // signature.
    std::string image = localPath("ImageURI");
    std::string signal = localPath("SignalURI");
    if (image.empty() || !upgradeExists(image)) return Json::array({CommonMethods::ERROR, "Upgrade file is not exist."});
    if (signal.empty() || !upgradeExists(signal)) return Json::array({CommonMethods::ERROR, "Signal file is not exist."});
    // The CRL is required for a CMS signature and not looked at for the others.
    if (text::lower(fs::path(signal).extension().string()) == CmsType) {
        std::string crl = localPath("CrlURI");
        if (crl.empty() || !upgradeExists(crl)) return Json::array({CommonMethods::ERROR, "Crl file is not exist."});
    }
    Json ret = verifyUpgradeFileKey();
    if (ret[0] != CommonMethods::OK) return ret;
    LOG_INFO(log(), "Check image files successfully.");
    return Json::array({CommonMethods::OK, Json::array({image, signal})});
}

void Upgrade::initVerifyTools() {
    std::string dir = CommonMethods::joinRoot(TOOL_DIR);
    verifyASCToolKeyPath = dir + "/" + KEY_FILE;
    verifyCMSToolPath = dir + "/" + CMS_TOOL;
}

void Upgrade::initOemVerifyCmd() {
    std::string path = CommonMethods::joinRoot(OEM_VERIFY_FILE);
    // Having no such file is normal and leaves no OEM command. A file that is present but cannot
    // be read or is not a JSON object is logged, and the lists keep the value they had.
    if (!upgradeExists(path)) {
        oemVerifyCMSCmdList = Json::array();
        oemVerifyASCCmdList = Json::array();
        return;
    }
    std::optional<std::string> content = CommonFile::load(path);
    Json data;
    // With exceptions turned off, bad text gives a discarded value, which the next line tests.
    // Despite the file's extension its content is read as JSON.
    if (content) data = Json::parse(*content, nullptr, false);
    if (!content || data.is_discarded() || !data.is_object()) {
        LOG_ERROR(log(), "failed to read data from DSVerification.ini");
        return;
    }
    oemVerifyCMSCmdList = data.contains("CMSVerifyCmdList") ? data["CMSVerifyCmdList"] : Json::array();
    oemVerifyASCCmdList = data.contains("ASCVerifyCmdList") ? data["ASCVerifyCmdList"] : Json::array();
}

Json Upgrade::verifyUpgradeFileByOem(const std::string& verifyMethod) {
    const bool cms = verifyMethod == CmsType;
    const Json& list = cms ? oemVerifyCMSCmdList : oemVerifyASCCmdList;
    if (!list.is_array() || list.empty()) return Json::array({CommonMethods::ERROR, "No OEM verify command."});
    // The list is copied before the paths are added, so the configured command can be used again.
    // A CMS command ["tool", "-v"] runs as tool -v signature image crl.
    Json cmd = list;
    cmd.push_back(localPath("SignalURI"));
    cmd.push_back(localPath("ImageURI"));
    if (cms) cmd.push_back(localPath("CrlURI"));
    return execCmd(cmd, "Execute verify upgrade file by OEM Methods");
}

Json Upgrade::verifyUpgradeFileKey() {
    if (upgradePath.empty() || !upgradeExists(upgradePath))
        return Json::array({CommonMethods::ERROR, text::format("%s path not find.", upgradePath.c_str())});
    initVerifyTools();
    initOemVerifyCmd();
    // The signature's suffix picks the method. A configured OEM command is tried first and its
    // success is enough; if it fails, the built-in check still decides, so an OEM failure alone
    // does not refuse the package.
    std::string suffix = text::lower(fs::path(localPath("SignalURI")).extension().string());
    if (suffix == CmsType) {
        if (oemVerifyCMSCmdList.is_array() && !oemVerifyCMSCmdList.empty() &&
            verifyUpgradeFileByOem(CmsType)[0] == CommonMethods::OK)
            return Json::array({CommonMethods::OK, "Execute verify upgrade file by OEM Methods successfully."});
        return verifyCmsUpgradeFileKey();
    }
    if (oemVerifyASCCmdList.is_array() && !oemVerifyASCCmdList.empty() &&
        verifyUpgradeFileByOem(AscType)[0] == CommonMethods::OK)
        return Json::array({CommonMethods::OK, "Execute verify upgrade file by OEM Methods successfully."});
    // Needed on each run, even when the key has already been cached by an earlier one.
    if (!upgradeExists(verifyASCToolKeyPath)) return Json::array({CommonMethods::ERROR, "ASC tool not find."});
    return verifyAscUpgradeFileKey();
}

Json Upgrade::verifyCmsUpgradeFileKey() {
    if (!upgradeExists(verifyCMSToolPath)) return Json::array({CommonMethods::ERROR, "CMS tool not find."});
    return execCmd(std::vector<std::string>{verifyCMSToolPath, localPath("SignalURI"), localPath("ImageURI"),
                                            localPath("CrlURI")},
                   "Execute CMS verify upgrade file");
}

// Returns [0, binary key packets] or [1, message]. The file may hold text or several blocks; the
// one that starts last is used.
Json Upgrade::importKey(const std::string& keyPath) {
    std::optional<std::string> content = CommonFile::load(keyPath);
    if (!content) return Json::array({1, "Failed to get content."});
    try {
        // The search runs on a lower-cased copy, but the block is cut from the original, because
        // radix-64 data depends on case. The offset fits both only as long as lowering does not
        // change the length.
        std::string low = text::lower(*content);
        size_t start = std::string::npos;
        for (const auto& h : armorHeaders()) {
            size_t p = low.rfind(h);
            // rfind gives the last place of each header kind, and the largest of them wins: with
            // headers at 0 and 900, the block at 900 is decoded.
            if (p != std::string::npos && (start == std::string::npos || p > start)) start = p;
        }
        if (start == std::string::npos) throw std::runtime_error("no armor header line");
        return Json::array({0, dearmor(content->substr(start))});
    } catch (const std::exception& e) {
        LOG_ERROR(log(), text::format("Failed to import key: %s, reason is: %s.", keyPath.c_str(), e.what()));
        return Json::array({1, "Failed to import key."});
    }
}

std::shared_ptr<const std::string> Upgrade::loadedKey() {
    std::lock_guard<std::mutex> lk(g_keyMutex);
    return g_pubKeyObj;
}

void Upgrade::resetKeyForTest() {
    std::lock_guard<std::mutex> lk(g_keyMutex);
    g_pubKeyObj.reset();
}

// Imports the key on first use and then has gpgv check the signature against a keyring holding
// this key alone. All failures give the same general result; the reason is in the log.
Json Upgrade::verifyAscUpgradeFileKey() {
    const Json failed = Json::array({CommonMethods::ERROR, "Verify upgrade file key failed."});
    std::shared_ptr<const std::string> key = loadedKey();
    if (!key) {
        Json r = importKey(verifyASCToolKeyPath);
        if (r[0] != 0) {
            LOG_ERROR(log(), text::format("Failed to import pub Key: %s", verifyASCToolKeyPath.c_str()));
            return failed;
        }
        key = std::make_shared<const std::string>(r[1].get<std::string>());
        std::lock_guard<std::mutex> lk(g_keyMutex);
        // The import ran without the lock, so two threads may both have done it. The first key
        // stored stays and the other thread finishes with its own. A key file changed later is not
        // read again while the cache is set.
        if (!g_pubKeyObj) g_pubKeyObj = key;
    }
    try {
        // The key goes into a keyring of this run only; gpgv trusts nothing else.
        PrivateDir dir;
        std::string ring = dir.path + "/pubring.gpg";
        CommonMethods::writePrivateFile(ring, *key);
        // The status lines go to standard output so that they can be searched below. The "--" ends
        // the options, so the paths after it are not taken for one.
        Json ret = execUpgradeCommand({"gpgv", "--homedir", dir.path, "--keyring", ring, "--status-fd", "1", "--",
                                       localPath("SignalURI"), localPath("ImageURI")});
        // Both signs are required: exit status 0 and a VALIDSIG line. The isolated directory is
        // removed when dir goes out of scope, on each way out of this block.
        bool valid = ret[0] == 0 && ret[1].is_string() &&
                     ret[1].get<std::string>().find("[GNUPG:] VALIDSIG ") != std::string::npos;
        if (valid) {
            LOG_INFO(log(), "Execute ASC verify upgrade file successfully.");
            return Json::array({CommonMethods::OK, "Execute ASC verify upgrade file successfully."});
        }
        // This affects the log text alone; exit status 1 is how gpgv reports a bad signature,
        // other codes mean it could not do the check.
        if (ret[0] == 1) {
            LOG_ERROR(log(), "Upgrade file key does not match.");
        } else {
            LOG_ERROR(log(), text::format("Failed to verify upgrade file, reason is %s", text::pyStr(ret).c_str()));
        }
        return failed;
    } catch (const std::exception& e) {
        LOG_ERROR(log(), text::format("Failed to verify upgrade file, reason is %s", e.what()));
        return failed;
    }
}

// ---------------------------------------------------------------------------
// Unpacking and package checks
// ---------------------------------------------------------------------------

Json Upgrade::unzipFile() {
    // Returns null on success and [ERROR, message] otherwise, so preparePackage tests is_null()
    // here and the first item for its other steps.
    std::string image = localPath("ImageURI");
    std::string name = text::lower(image);
    if (endsWith(name, ".zip")) {
        if (!ZipFile::unzip_file(image, upgradePath))
            return Json::array({CommonMethods::ERROR, "Unzip upgrade file failed."});
    } else if (endsWith(name, ".tar.gz")) {
        if (!ZipFile::untargz_file(image, upgradePath))
            return Json::array({CommonMethods::ERROR, "UnTarGz upgrade file failed."});
    } else {
        Json r = unzipUpgradeFile();
        if (r[0] != CommonMethods::OK) return r;
    }
    LOG_INFO(log(), "Unzip upgrade file successfully.");
    return nullptr;
}

// Reached for suffixes other than .zip and .tar.gz, and refuses them.
Json Upgrade::unzipUpgradeFile() { return Json::array({CommonMethods::ERROR, "Upgrade file type is not support."}); }

Json Upgrade::checkXmlInfo() { return Json::array({CommonMethods::ERROR, "ImageType is not supported."}); }

bool Upgrade::installerInside(const std::string& packageDir, const std::string& path, mode_t mode) {
    // Tells whether path is a regular file inside packageDir, reached without passing a link, and
    // sets its mode if one is given. The text of the path is checked first, then each part is
    // opened from the descriptor of the one before.
    std::string base = packageDir;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // The path must have something after the separator: with base "/w/up", both "/w/up/" and
    // "/w/upper/run" are refused.
    if (base.empty() || path.size() <= base.size() + 1 || path.compare(0, base.size(), base) != 0 ||
        path[base.size()] != '/')
        return false;
    const std::vector<std::string> parts = text::split(path.substr(base.size() + 1), "/");
    std::vector<std::string> names;
    for (const auto& c : parts) {
        // A ".." could climb out of the package, so it refuses the path as a whole. Empty parts
        // and "." are dropped: "/w/up//app/./run" leaves app and run.
        if (c == "..") return false;
        if (!c.empty() && c != ".") names.push_back(c);
    }
    if (names.empty()) return false;
    // Root runs what is found here: the package directory and its parents
    // must be root's alone, so that the path stays what was checked.
    if (!rootOnlyWorkspace(base, false)) return false;
    int fd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failed open makes fd negative and ends the loop, and the parent is closed in each round,
    // so at most one descriptor is left to close.
    for (size_t i = 0; fd >= 0 && i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        // O_NOFOLLOW makes a link fail at any level. O_NONBLOCK keeps the open from hanging if the
        // last name is a FIFO, which S_ISREG then refuses.
        int next = ::openat(fd, names[i].c_str(),
                            last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
                                 : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(fd);
        fd = next;
    }
    if (fd < 0) return false;
    struct stat st {};
    // Type and mode go through the open descriptor, so they concern the very file that was
    // reached. Mode 0 leaves the permissions alone.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (mode == 0 || ::fchmod(fd, mode) == 0);
    ::close(fd);
    return ok;
}

Json Upgrade::checkUpgScript() {
    // The software type is judged by checkXmlInfo alone. Olvu and driver packages must hold their
    // install file, in the package directory or at the top; for the remaining types script stays
    // empty and the check passes.
    std::string type = field("ImageType");
    std::string script;
    if (type == UpgradeStatus::UPGRADE_TYPE_SOFTWARE) return checkXmlInfo();
    if (type == UpgradeStatus::UPGRADE_TYPE_Olvu) {
        script = (fs::path(upgradePath) / OLVU_PKG_DIR / installFile).string();
    } else if (type == UpgradeStatus::UPGRADE_TYPE_DRIVER) {
        script = (fs::path(upgradePath) / installFile).string();
    }
    if (!script.empty() && !installerInside(upgradePath, script))
        return Json::array({CommonMethods::ERROR, text::format("%s not exist.", script.c_str())});
    return Json::array({CommonMethods::OK, "Check upgrade script successfully."});
}

Json Upgrade::checkPkgPlatform() {
    if (field("ImageType") != UpgradeStatus::UPGRADE_TYPE_Olvu)
        return Json::array({CommonMethods::OK, "Do not need to check the platform of the package"});
    std::optional<Json> os = cachedOSInfo();
    if (!os || !os->is_object()) return Json::array({CommonMethods::ERROR, "Failed to get OS info."});
    Json vendor = os->value("Vendor", Json());
    Json arch = os->value("Arch", Json());
    if (!vendor.is_string() || !arch.is_string() || vendor.get<std::string>().empty() ||
        arch.get<std::string>().empty())
        return Json::array({CommonMethods::ERROR, "Get OS platform failed"});
    std::string pattern = (fs::path(upgradePath) / OLVU_PKG_DIR / "app" / OLVU_RPM_PATTERN).string();
    std::string v = vendor.get<std::string>();
    std::string pkgArch;
    // A command that fails and a grep that finds nothing both count as no, so in either case the
    // default architecture chosen before the call stands.
    auto hasOutput = [](const Json& r) {
        return r[0] == 0 && r[1].is_string() && !text::strip(r[1].get<std::string>()).empty();
    };
    // Each branch assumes one architecture and looks for proof of the other: here x86 unless an
    // aarch64 path is listed in the package, below aarch64 unless file reports x86.
    if (v != "Ubuntu" && v != "Debian" && v != "UOS") {
        pkgArch = "x86";
        if (hasOutput(CommandManage::execCommand({"rpm", "-qpl", pattern}, {"grep", "-i", "aarch64"})))
            pkgArch = "aarch64";
    } else {
        pkgArch = "aarch64";
        glob_t g{};
        std::vector<std::string> files;
        // file does not expand wildcards itself, so the pattern is resolved here. No match or an
        // error leaves the list empty, the command is skipped and aarch64 stands.
        if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
            for (size_t i = 0; i < g.gl_pathc; ++i) files.emplace_back(g.gl_pathv[i]);
        }
        ::globfree(&g);
        if (!files.empty()) {
            std::vector<std::string> cmd{"file", "--"};
            cmd.insert(cmd.end(), files.begin(), files.end());
            if (hasOutput(CommandManage::execCommand(cmd, {"grep", "x86"}))) pkgArch = "x86";
        }
    }
    std::string a = arch.get<std::string>();
    // A substring test, because the system's name may be longer: "x86" is found in "x86_64", while
    // "aarch64" is not.
    if (a.find(pkgArch) == std::string::npos)
        return Json::array({CommonMethods::ERROR,
                            text::format("The Platform of the package(%s) does not match the current system(%s)",
                                         pkgArch.c_str(), a.c_str())});
    return Json::array({CommonMethods::OK, "The platform of the package matches the current system"});
}

Json Upgrade::IsOlvuUpgrade(const std::string& configPath) {
    if (upgradeExists(configPath)) return Json::array({CommonMethods::OK, "Image file is Olvu."});
    return Json::array({CommonMethods::ERROR, "Image file is not Olvu."});
}

Json Upgrade::preparePackage() {
    // Expects a package that has been downloaded and verified, since no signature is checked here.
    // The order is fixed: the script and platform checks read files that unzipFile has just
    // written.
    Json r = unzipFile();
    if (!r.is_null()) return r;
    r = checkUpgScript();
    if (r[0] != CommonMethods::OK) return r;
    r = checkPkgPlatform();
    if (r[0] != CommonMethods::OK) return r;
    std::error_code ec;
    // The image goes only after the checks have passed. remove returns false without an error when
    // the file is already gone, hence both tests; a failure is logged and does not stop the
    // upgrade.
    if (!fs::remove(localPath("ImageURI"), ec) || ec) LOG_ERROR(log(), "Delete original upgrade file failed.");
    if (field("ImageType") == UpgradeStatus::UPGRADE_TYPE_Olvu) {
        std::string runLog = logDir() + "/OlvuUpgradeLog";
        if (upgradeExists(runLog)) {
            if (fs::remove(runLog, ec) && !ec) {
                LOG_INFO(log(), "Delete run log file successfully.");
            } else {
                LOG_ERROR(log(), "Delete run log file failed.");
            }
        }
    }
    return Json::array({CommonMethods::OK, "Prepare upgrade package successfully."});
}
