/*
 * Runs a list of SFTP transfers with attributes stored beforehand, through a port mapping when
 * asked. transferFile works on a copy of those attributes, publishes its client for other threads,
 * and afterwards wipes the stored credentials and releases the mapping. A transfer therefore needs
 * a setObjAttr call before it each time. One mutex guards each object's fields, another the mapper
 * shared by all objects.
 */
#include "lib/common/transfer/FileTransfer.h"

#include <openssl/crypto.h>

#include <stdexcept>

#include "lib/common/BaseLibManage/BaseLibClass.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/CommonLog.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"

namespace {


std::mutex g_mapperMutex;
std::shared_ptr<PortMapper> g_mapper;

// OPENSSL_cleanse is used because a plain overwrite just before the memory is freed may be
// optimised away. The reset afterwards makes hasCredentials() see no value, which an empty string
// would not do.
void wipe(std::optional<std::string>& s) {
    if (s && !s->empty()) OPENSSL_cleanse(s->data(), s->size());
    s.reset();
}

}  // namespace

// Covers credentials that were set but never used by a transfer.
FileTransfer::~FileTransfer() { forgetCredentials(); }

Json BmcPortMapper::createMappingPort(const std::string& serverIP, const Json& serverPort) {
    return BaseLibClass::createMappingPort(serverIP, serverPort);
}

Json PortMapper::deleteMappingPort(const std::string& serverIP, const Json& serverPort) {
    return BaseLibClass::deleteMappingPort(serverIP, serverPort);
}

bool BmcPortMapper::updateMappingDelFlag(const std::string& serverIP, const Json& serverPort, const Json& taskId) {
    return BaseLibClass::updateMappingDelFlag(serverIP, serverPort, taskId);
}

void FileTransfer::setPortMapper(std::shared_ptr<PortMapper> mapper) {
    std::lock_guard<std::mutex> lk(g_mapperMutex);
    g_mapper = std::move(mapper);
}

// The caller gets its own reference, so a mapper replaced during a transfer lives on until that
// transfer has released its mapping.
std::shared_ptr<PortMapper> FileTransfer::getPortMapper() {
    std::lock_guard<std::mutex> lk(g_mapperMutex);
    return g_mapper;
}

void FileTransfer::setObjAttr(const std::string& serverIP, const Json& serverPort, const std::string& user,
                              const std::string& password, const std::string& protocol, bool down, bool needMap,
                              const Json& remoteList, const Json& localList) {
    std::lock_guard<std::mutex> lk(mutex_);
    ServerIP = serverIP;
    ServerPort = serverPort;
    User = user;
    Password = password;
    Protocol = protocol;
    downFlag = down;
    needMapFlag = needMap;
    remoteFileList = remoteList;
    localFileList = localList;
}

void FileTransfer::forgetCredentials() {
    std::lock_guard<std::mutex> lk(mutex_);
    wipe(User);
    wipe(Password);
}

bool FileTransfer::hasCredentials() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return User.has_value() || Password.has_value();
}

std::shared_ptr<SftpProcess> FileTransfer::getTransferObj() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return transferObj_;
}

Json FileTransfer::originIP() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return originIP_;
}

Json FileTransfer::originPort() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return originPort_;
}

// Both values must be arrays before their sizes are compared. Two empty lists pass, and a transfer
// with them can succeed without moving a file.
Json FileTransfer::checkFileList(const Json& remote, const Json& local) {
    if (!remote.is_array() || !local.is_array()) {
        std::string msg = text::format("Parameter remoteFileList:%s or localFileList:%s is invalid. It must be list.",
                                       text::pyStr(remote).c_str(), text::pyStr(local).c_str());
        LOG_ERROR(log(), msg);
        return Json::array({400, msg});
    }
    if (remote.size() != local.size()) {
        std::string msg = text::format("Number of remote files[%zu] is not equal to number of local files[%zu].",
                                       remote.size(), local.size());
        LOG_ERROR(log(), msg);
        return Json::array({400, msg});
    }
    return Json::array({200, "Check file list successfully."});
}

Json FileTransfer::transferFile(const Json& taskId, bool watchFlag, std::optional<int> mode) {
    std::string serverIP, protocol, user, password;
    Json serverPort, remote, local;
    bool down, needMap;
    {
        // The attributes are copied so that the lock is not held during the slow network work; the
        // getters stay usable and a later setObjAttr does not alter this transfer.
        std::lock_guard<std::mutex> lk(mutex_);
        serverIP = ServerIP;
        serverPort = ServerPort;
        user = User.value_or("");
        password = Password.value_or("");
        protocol = Protocol;
        down = downFlag;
        needMap = needMapFlag;
        remote = remoteFileList;
        local = localFileList;
    }
    Json result;
    std::shared_ptr<PortMapper> mapper;
    bool mapped = false;
    bool released = false;
    auto release = [&]() -> bool {  // true when it must be tried again
        // Uses the server's own address and port, the pair the mapping was created with, not the
        // mapped host and port. Without a mapper there is nothing to try again.
        return mapper ? mapper->updateMappingDelFlag(serverIP, serverPort, taskId) : false;
    };

    Json check = checkFileList(remote, local);
    if (check[0] != 200) {
        result = check;
    } else if (protocol != "SFTP") {
        result = Json::array({400, text::format("%s is not supported.", protocol.c_str())});
    } else {
        try {
            auto sftp = std::make_shared<SftpProcess>();
            {
                std::lock_guard<std::mutex> lk(mutex_);
                // Published before mapping and connecting, so getTransferObj() reaches the client
                // while the transfer is still running.
                transferObj_ = sftp;
            }
            std::string host = serverIP;
            Json port = serverPort;
            bool ready = true;
            if (needMap) {
                mapper = getPortMapper();
                Json m = mapper ? mapper->createMappingPort(serverIP, serverPort)
                                : Json::array({400, "No port mapping service."});
                // The type and size tests come first because the elements may be read only after
                // them.
                if (!m.is_array() || m.size() < 2 || m[0] != 200 || !m[1].is_object()) {
                    int code = m.is_array() && !m.empty() && m[0].is_number_integer() ? m[0].get<int>() : 400;
                    // A failure never carries 200: an answer of [503, "x"] gives 503, but [200,
                    // "x"], which lacks the address object, gives 400.
                    result = Json::array({code == 200 ? 400 : code, "Create mapping port failed."});
                    // No mapping was made, so the release must find no mapper.
                    mapper.reset();
                    ready = false;
                } else {
                    mapped = true;
                    {
                        std::lock_guard<std::mutex> lk(mutex_);
                        originIP_ = serverIP;
                        originPort_ = serverPort;
                    }
                    host = m[1].value("ServerIPAddress", "");
                    port = m[1].value("ServerPort", Json());
                    // Passes no interrupt, so this pause cannot be cut short.
                    Clock::get()->waitFor(MAPPING_WAIT);
                }
            }
            if (ready && !sftp->setAttr(host, port, user, password)) {
                result = Json::array({400, "Set SFTP server attributes error."});
                ready = false;
            }
            // Through a mapping the key is still the named server's.
            if (ready && mapped) sftp->setTrustName(serverIP, serverPort);
            if (ready) {
                // Set ahead of the loop, which overwrites it only on failure; empty lists thus
                // keep the success answer.
                result = Json::array({200, "Load file by SFTP successfully."});
                for (size_t i = 0; i < remote.size(); ++i) {
                    const std::string r = text::pyStr(remote[i]);
                    const std::string l = text::pyStr(local[i]);
                    // The client makes its own attempts; a refused or
                    // unreachable server ends the transfer with its answer.
                    Json one = sftp->sftpDownloadFile(r, l, down, mode);
                    // The client reports success as 0, not 200. The first failure ends the loop:
                    // if file 2 of 5 fails, file 1 stays transferred and files 3 to 5 are not
                    // tried.
                    if (one[0] != 0) {
                        result = one;
                        break;
                    }
                }
            }
        } catch (const std::exception&) {
            LOG_EXCEPTION(log(), "SFTP transfer has exception.");
            // The release answers true when it must be repeated, hence the negation. If it is not
            // done here, the release at the end makes a second attempt.
            if (mapped && !watchFlag) released = !release();
            result = Json::array({400, "SFTP transfer has exception."});
        }
    }
    // Also reached when the checks fail; the client is then that of an earlier transfer, or null.
    if (auto obj = getTransferObj()) obj->clearAttr();
    forgetCredentials();
    // forgetCredentials() wipes only the members, so this local copy of the password needs its own
    // wipe.
    if (!password.empty()) OPENSSL_cleanse(password.data(), password.size());
    // With watchFlag set, neither release runs and the mapping is still in place on return.
    if (mapped && !watchFlag && !released) release();
    return result;
}
