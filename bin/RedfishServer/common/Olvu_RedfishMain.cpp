/*
 * Brings the Redfish process up step by step and ends with an exit status. RedfishMain::main()
 * installs the backend, opens the socket client unless in reduced-port mode, fills RedfishGlobals
 * from the configuration, sets up the link, and then rfStartServer() prepares TLS, changes user,
 * loads the templates and calls the starter. The steps share their results through RedfishGlobals,
 * so initHttpServerParam() has to run before setupNetwork(), which may still replace the listen
 * address. Results travel as [code, message] pairs with 0 for success, and a step that must end
 * the start-up throws RedfishStartupExit. In reduced-port mode runBeforeMonitor(), runTimers() and
 * dealPipeMessage() run the monitor inside this process.
 */
#include "bin/RedfishServer/common/Olvu_RedfishMain.h"

#include <arpa/inet.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

#include "bin/LibAdapter.h"
#include "bin/LibRESTfulAdapter.h"
#include "bin/Monitor.h"
#include "bin/RedfishServer/Olvu_RedfishGlobals.h"
#include "bin/RedfishServer/Olvu_RedfishLog.h"
#include "bin/RedfishServer/SubApp/Olvu_RegisterApp.h"
#include "bin/RedfishServer/common/Olvu_RedfishURIs.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/ConfigParse/ConfigParserAdv.h"
#include "lib/common/OlvuSocket/OlvuSocket.h"
#include "lib/common/log/Logger.h"
#include "lib/common/log/LoggerWatch.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "lib/common/time/Clock.h"
#include "lib/common/thread/ThreadStart.h"

namespace {
// The "No section" message in initHttpServerParam() spells this name out, so a rename has to touch
// both places.
constexpr const char* SYSTEM_SECTION = "Olvu_System";

// Callers test element 0 and show element 1 to the user, so the order of the two is fixed.
Json pair(int code, const std::string& msg) { return Json::array({code, msg}); }

// An absent token travels as JSON null, not as an empty string, so the adapter can tell that none
// was sent.
Json tokenJson(const RfToken& token) { return token ? Json(*token) : Json(nullptr); }

// First octet 1..223 and not 127.
bool firstOctetOk(const std::string& ip) {
    auto parts = text::split(ip, ".");
    if (parts.size() != 4) return false;
    auto n = text::parseInt(parts[0]);
    return n && *n >= 1 && *n <= 223 && *n != 127;
}

// Widened to an unsigned 64-bit value so that the masking in checkIPConfig() never works on a
// signed number.
unsigned long long quad(const std::string& ip) { return static_cast<unsigned long long>(CommonMethods::getBinIP(ip)); }

// Either returns a filled optional or throws, which is why callers dereference the result without
// a test. It checks for presence, not content: an empty value needs its own check, as the NIC name
// gets in initHttpServerParam().
std::optional<std::string> required(ConfigParserAdv& parser, const std::string& key) {
    auto v = CommonMethods::getOpt(parser, SYSTEM_SECTION, key);
    if (!v) throw std::runtime_error("No option '" + text::lower(key) + "' in section: '" + SYSTEM_SECTION + "'");
    return v;
}

// The process's own SIGUSR1 handling in reduced-port mode: a thread waits for
// the signal and stops the timers (no work inside a signal handler).
// False when no thread could be created (the signal is then left as it was).
bool startStopSignalThread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    // Blocked before the thread is created because a new thread inherits its creator's signal
    // mask. The signal then stays pending until sigwait() takes it; unblocked, its default action
    // would end the process. Threads that the caller starts later inherit the block as well, so
    // this belongs ahead of other thread creation.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The set is captured by value because the detached thread outlives this function's stack
    // frame.
    const bool started = threads::tryStartDetached([set]() mutable {
        for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0) continue;
            // An exception leaving a thread's function would terminate the process. It is logged
            // here instead, and the loop goes on to wait for the next signal.
            try {
                Monitor::stopTimersHandler(sig);
            } catch (const std::exception& e) {
                LOG_ERROR(Logger::getCommonLogger(), std::string("stop timers failed: ") + e.what());
            }
        }
    });
    // With no thread in sigwait(), a blocked SIGUSR1 would stay pending and never take effect.
    if (!started) pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return started;
}
}  // namespace

// ---------------------------------------------------------------- backend

Json LibRESTfulBackend::libRESTfulGetInterface(const std::string& modelName, bool needList, const Json& item1,
                                               const Json& item2, const Json& item3, const Json& item4,
                                               const RfToken& token) {
    return LibRESTfulAdapter::libRESTfulGetInterface(modelName, needList, item1, item2, item3, item4,
                                                     tokenJson(token));
}

Json LibRESTfulBackend::libRESTfulInterface(const std::string& modelName, const std::string& rqtType,
                                            const Json& rqtData, bool needList, const Json& item1,
                                            const Json& item2, const Json& item3, const Json& item4,
                                            const RfToken& token) {
    return LibRESTfulAdapter::libRESTfulInterface(modelName, rqtType, rqtData, needList, item1, item2, item3,
                                                  item4, tokenJson(token));
}

Json LibRESTfulBackend::getVemoSmsInfo(const RfToken& token) {
    return LibRESTfulAdapter::getVemoSmsInfo(tokenJson(token));
}

Json LibRESTfulBackend::getVendorInfo() { return LibRESTfulAdapter::getVendorInfo(); }

Json LibRESTfulBackend::getTimersCfg() { return LibRESTfulAdapter::getTimersCfg(); }

Json LibRESTfulBackend::getEventReportConf(const RfToken& token) {
    return LibRESTfulAdapter::getEventReportConf(tokenJson(token));
}

Json LibRESTfulBackend::setEventReportConf(const std::string& body, const RfToken& token) {
    // The body is wrapped as one JSON string and is not parsed here; the two receiver calls below
    // do the same.
    return LibRESTfulAdapter::setEventReportConf(Json(body), tokenJson(token));
}

Json LibRESTfulBackend::eventReceiverHandle(const std::string& body, const RfToken& token) {
    return LibRESTfulAdapter::eventReceiverHandle(Json(body), tokenJson(token));
}

Json LibRESTfulBackend::alertReceiverHandle(const std::string& body, const RfToken& token) {
    return LibRESTfulAdapter::alertReceiverHandle(Json(body), tokenJson(token));
}

// ---------------------------------------------------------------- parameters

bool RedfishGlobals::getNetworkType() {
    // A reply that is not a boolean counts as "no answer yet" and is asked for again, up to ten
    // times. False means that no attempt gave a boolean, not that veth mode is off; the mode
    // itself is kept in RedfishGlobals.
    for (int attempt = 1; attempt <= 10; ++attempt) {
        Json reply = LibRESTfulAdapter::isVethMode();
        RedfishLog::info("isVethMode: " + text::pyRepr(reply));
        if (reply.is_boolean()) {
            setNetworkVethType(reply.get<bool>());
            // In veth mode the start-up pauses here, before main() goes on to setupNetwork() and
            // configures addresses on the link.
            if (reply.get<bool>()) Clock::get()->waitFor(3);
            return true;
        }
        // There is no wait after the tenth attempt, since nothing follows it: ten attempts make
        // nine waits.
        if (attempt < 10) Clock::get()->waitFor(2);
    }
    return false;
}

// Reads the settings in a fixed order and stores each one as it goes, so a failure halfway leaves
// the earlier ones set. Failures are logged and become RedfishStartupExit{1}; no result line is
// printed for them.
void RedfishGlobals::initHttpServerParam() {
    try {
        ConfigParserAdv parser(false);
        const std::string path = CommonMethods::joinRoot("config/Olvu.ini");
        if (!parser.read(path)) throw std::runtime_error("Config file " + path + " does not exist.");
        if (!parser.hasSection(SYSTEM_SECTION)) throw std::runtime_error("No section: 'Olvu_System'");
        auto port = CommonMethods::getOpt(parser, SYSTEM_SECTION, "Olvu_http_server_port");
        int rfPort = 8090;
        // The length limit keeps std::stoi from overflowing. "8443" is taken, while "80a" or
        // "123456" leaves the default of 8090 in place.
        if (port && text::isDigits(*port) && port->size() <= 5) rfPort = std::stoi(*port);
        setHttpPort(rfPort);
        std::string user = *required(parser, "Olvu_user");
        // Reduced-port mode replaces the configured user, yet Olvu_user must still be present
        // because it is read first.
        if (CommonMethods::getReducePort()) user = "root";
        setHttpUser(user);
        std::string ip = *required(parser, "Olvu_http_server_ip");
        setHttpIPAddr(ip);
        // The peer address and both masks are mandatory only with an IPv4 listen address. For IPv6
        // they stay unset, which works because checkIPConfig() returns before it looks at them.
        if (IPFormatChk(ip) == 1) {
            setBMCIPAddr(*required(parser, "Vemo_ip"));
            setOlvuNetMask(*required(parser, "Olvu_netmask"));
            setBMCNetMask(*required(parser, "Vemo_netmask"));
        }
        // Any letter case of "true" turns the flag on; every other value turns it off.
        setHttpsFlag(text::lower(*required(parser, "Olvu_support_https")) == "true");
        std::string nic = *required(parser, "Olvu_nic");
        setHttpNicName(nic);
        if (nic.empty()) {
            RedfishLog::error("Failed to get Olvu NIC index.", false);
            throw RedfishStartupExit{1};
        }
    } catch (const RedfishStartupExit&) {
        // Already logged where it was thrown, so it passes on unchanged and is not reported as a
        // parse failure.
        throw;
    } catch (const std::exception& e) {
        RedfishLog::error(std::string("Failed to parse Olvu.ini file: ") + e.what() + ".", false);
        throw RedfishStartupExit{1};
    }
    // Kept outside the try block so that a monitor that does not answer is not reported as a
    // faulty Olvu.ini.
    if (!getNetworkType()) {
        RedfishLog::error("Failed to get network type.", false);
        throw RedfishStartupExit{1};
    }
}

// ---------------------------------------------------------------- start-up

void RedfishMain::printResult(const Json& result) {
    std::fputs((text::pyRepr(result) + "\n\n").c_str(), stdout);
    // Standard output is fully buffered when it is a pipe, so without the flush a parent process
    // would not see the result until much later.
    std::fflush(stdout);
}

// Checks from the cheapest to the most specific: address formats, first octets, masks, same
// network, different hosts. The arithmetic at the end relies on the earlier checks having refused
// anything that is not a dotted quad.
Json RedfishMain::checkIPConfig(const std::string& olvuIp, const std::string& bmcIp, const std::string& olvuMask,
                                const std::string& bmcMask) {
    // The offending value goes to the log only; the returned message leaves it out.
    auto fail = [](const std::string& msg, const std::string& value) {
        RedfishLog::error(msg + "(" + value + ")");
        return pair(1, msg);
    };
    int kind = RedfishGlobals::IPFormatChk(olvuIp);
    // An IPv6 address is accepted at once, and the other three arguments are not looked at.
    if (kind == 2) return pair(0, "Olvu IP:" + olvuIp + " is IPv6");
    if (kind != 1) return fail("The Olvu IP address format is invalid.", olvuIp);
    if (!firstOctetOk(olvuIp))
        return fail("The Olvu IP address format is invalid.The first digit of an IP address must be greater than 0 "
                    "and smaller than 223 and it cannot be 127.",
                    olvuIp);
    if (RedfishGlobals::IPFormatChk(bmcIp) != 1) return fail("The Vemo IP address format is invalid.", bmcIp);
    if (!firstOctetOk(bmcIp))
        return fail("The Vemo IP address format is invalid.The first digit of an IP address must be greater than 0 "
                    "and smaller than 223 and it cannot be 127.",
                    bmcIp);
    // The masks are compared as dotted quads below: only a whole,
    // contiguous mask is taken.
    if (!RedfishGlobals::netmaskFormatChk(olvuMask) || text::split(olvuMask, ".").size() != 4)
        return fail("The Olvu subnet mask format is invalid.", olvuMask);
    if (!RedfishGlobals::netmaskFormatChk(bmcMask) || text::split(bmcMask, ".").size() != 4)
        return fail("The Vemo subnet mask format is invalid.", bmcMask);
    unsigned long long hostIp = quad(olvuIp), hostMask = quad(olvuMask), vIp = quad(bmcIp), vMask = quad(bmcMask);
    if ((hostIp & hostMask) != (vIp & vMask)) {
        std::string msg = "Failed to verify the IP address. The Olvu and Vemo are on different network segments.";
        RedfishLog::error(msg);
        return pair(1, msg);
    }
    if ((hostIp & ~hostMask & 0xFFFFFFFFull) == (vIp & ~vMask & 0xFFFFFFFFull)) {
        std::string msg = "Failed to verify the IP address. The Olvu and Vemo host IDs are the same.";
        RedfishLog::error(msg);
        return pair(1, msg);
    }
    return pair(0, "Check IP validity successfully");
}

Json RedfishMain::setupNetwork() {
    Json nicPair = Json::array({RedfishGlobals::getHttpNicName(), RedfishGlobals::getOlvuNicIndex()});
    Json r = LibRESTfulAdapter::setOlvuNicInfo(nicPair);
    // Only logged: the link set-up goes on without this information having been stored.
    if (!r.is_boolean()) RedfishLog::error("Failed to set Olvu NIC information: " + text::pyRepr(nicPair) + ".");
    // Without a veth link the server listens on loopback only. This overwrites the configured
    // address, and main() reads the new one when it calls rfStartServer(). The address checks and
    // configIP() are skipped.
    if (!RedfishGlobals::isNetworkVethType()) {
        RedfishGlobals::setHttpIPAddr("127.0.0.1");
        return pair(0, "OK");
    }
    std::string ip = RedfishGlobals::getHttpIPAddr();
    std::string bmcIp = text::pyStr(RedfishGlobals::getBMCIPAddr());
    std::string mask = text::pyStr(RedfishGlobals::getOlvuNetMask());
    std::string bmcMask = text::pyStr(RedfishGlobals::getBMCNetMask());
    RedfishLog::info("Begin to check IP validity.", false);
    Json check = checkIPConfig(ip, bmcIp, mask, bmcMask);
    if (check[0] != 0) return pair(1, text::pyStr(check[1]));
    RedfishLog::info("IP checked successfully.", false);
    // After a passed check the address is IPv4 or IPv6, and an IPv6 one is left as it is, with no
    // configuration request sent.
    if (RedfishGlobals::IPFormatChk(ip) == 1) {
        RedfishLog::info("Begin to configure Vemo IP " + bmcIp + " netmask " + bmcMask + ", Olvu IP " + ip +
                         " netmask " + mask + ".");
        // The receiver gets these by position: the peer's address and mask first, then this
        // side's, then the NIC name and index.
        Json list = Json::array({bmcIp, bmcMask, ip, mask, RedfishGlobals::getHttpNicName(),
                                 RedfishGlobals::getOlvuNicIndex()});
        Json reply = LibRESTfulAdapter::configIP(list);
        if (!LibRESTfulAdapter::checkStatusIsOk(reply)) {
            // A reply without a "message" member is shown whole, so the cause is not lost.
            Json msg = reply.is_object() && reply.contains("message") ? reply["message"] : reply;
            return pair(1, text::pyStr(msg));
        }
        RedfishLog::info("Configure IP and netmask successfully.");
    }
    return pair(0, "OK");
}

std::string RedfishMain::templateRoot() {
    return CommonMethods::joinRoot("bin/RedfishServer/MockupData/OlvuServerV1");
}

void RedfishMain::registerBluePrint(std::shared_ptr<const RfResource> root) {
    RegisterApp::registerBluePrint(std::move(root));
}

// The order matters: the TLS context and the log directory are prepared with the rights the
// process started with, then the user changes, and everything after that runs with the new user's
// rights.
void RedfishMain::rfStartServer(const std::string& host, int port, const Starter& starter) {
    SSL_CTX* tls = nullptr;
    try {
        tls = CommonMethods::getTlsContext();
    } catch (const std::exception& e) {
        RedfishLog::error(std::string("Failed to get tls context: ") + e.what());
        // An exception and a null context end up in the same failure branch below.
        tls = nullptr;
    }
    if (!tls) {
        printResult(pair(1, "Failed to get tls context."));
        throw RedfishStartupExit{1};
    }
    // Owns the context until this function returns or throws. The starter gets a plain pointer and
    // must not rely on it after it has returned, unless it took its own reference.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tlsGuard(tls, &SSL_CTX_free);
    RedfishLog::debug("Start-up phase: TLS context ready.", false);
    std::string user = RedfishGlobals::getHttpUser();
    // Once it runs as the service user this process writes its logs in that
    // user's own directory (made here, while it is still root): it cannot
    // create, rotate or reopen files in the log directory, which only root
    // writes.
    std::string dirError;
    const std::string ownLogDir = LoggerWatch::makeServiceUserDir(CommonMethods::joinRoot("log"), user, dirError);
    if (!dirError.empty()) RedfishLog::error("The service user's log directory cannot be used. " + dirError);
    // Goes through LibAdapter in this process rather than through the socket client side, because
    // the identity to be changed is this process's own.
    Json answer = LibAdapter::libRESTfulGetInterface("PlatformProc", false, ItemLevels{Json("runAsUser"), Json(user)});
    if (!LibRESTfulAdapter::checkStatusIsOk(answer)) {
        RedfishLog::error("Failed to run as user [" + text::pyRepr(Json(user)) + "][" + text::pyRepr(answer) + "].");
        std::string msg = answer.is_object() && answer.contains("message") ? text::pyStr(answer["message"])
                                                                           : "run as user " + user + " failed.";
        printResult(pair(1, "Redfish server start failed, " + msg));
        throw RedfishStartupExit{1};
    }
    // When the process is still root, as with the user "root" of reduced-port mode, it can keep
    // writing where it is and the log files are not moved.
    if (!ownLogDir.empty() && ::geteuid() != 0) {
        RedfishLog::info("The logs of this process continue in " + ownLogDir + ".");
        // The call returns the files it could not move. Each one is reported, and the start-up
        // goes on.
        for (const auto& file : Logger::moveFilesTo(ownLogDir))
            RedfishLog::error("The log " + file + " cannot be written in " + ownLogDir + "; it stays where it is.");
    }
    RedfishLog::info("RedFish server run as user [" + text::pyRepr(Json(user)) + "].");
    std::string root = templateRoot();
    // Read after the change of user, so the template directory must be readable for the service
    // user.
    auto versions = RfResource::loadVersions(root);
    auto serviceRoot = RfResource::loadServiceRoot(root);
    registerBluePrint(serviceRoot);
    RedfishLog::debug("Start-up phase: templates and route groups ready.", false);
    // Called last because the route groups have to be registered before requests are served. When
    // it returns normally, main() reports exit status 0.
    starter(serviceRoot, versions, tls, host, port);
}

// Exit status 0 follows a normal return of the starter, 1 a failed link set-up, and 2 an unusable
// socket client or an unexpected exception; a RedfishStartupExit brings its own code.
int RedfishMain::main(const Starter& starter) {
    try {
        RedfishLog::info("start main funciton.");
        RedfishBackend::set(std::make_shared<LibRESTfulBackend>());
        // Reduced-port mode needs no socket client: runBeforeMonitor() points the adapter at the
        // monitor in the same process.
        if (!CommonMethods::getReducePort()) {
            long long port = 8091;
            // A configuration that cannot be read leaves port 8091 here without a message;
            // initHttpServerParam() reads the settings again and reports the failure.
            try {
                auto v = CommonMethods::getConfigValue(SYSTEM_SECTION, "Olvu_socket_port");
                // Nine digits at most keep the number far from any overflow; a longer or
                // non-numeric value leaves the default.
                if (v && text::isDigits(*v) && v->size() <= 9) port = std::stoll(*v);
            } catch (const std::exception&) {
            }
            Json r = Client::initClient(port, 30);
            if (!r.is_array() || r[0] != 0) {
                RedfishLog::error(text::pyStr(r.is_array() && r.size() > 1 ? r[1] : r));
                printResult(pair(1, "Socket server port is invalid."));
                return 2;
            }
        }
        RedfishGlobals::initHttpServerParam();
        Json net = setupNetwork();
        if (net[0] != 0) {
            RedfishLog::error(text::pyStr(net[1]));
            printResult(pair(1, text::pyStr(net[1])));
            return 1;
        }
        try {
            rfStartServer(RedfishGlobals::getHttpIPAddr(), RedfishGlobals::getHttpPort(), starter);
        } catch (const RedfishStartupExit&) {
            throw;
        } catch (const std::exception& e) {
            RedfishLog::error(std::string("Redfish server exception. ") + e.what());
            printResult(pair(1, "Redfish server encountered exception."));
            return 2;
        }
        std::fflush(stdout);
        return 0;
    } catch (const RedfishStartupExit& e) {
        std::fflush(stdout);
        return e.code;
    } catch (const std::exception& e) {
        RedfishLog::error(std::string("Redfish server exception. ") + e.what());
        printResult(pair(1, "Redfish server encountered exception."));
        return 2;
    }
}

// ---------------------------------------------------------------- reduced-port mode

void RedfishMain::runBeforeMonitor() {
    // First half of the reduced-port start-up; runTimers() is the second. Each step runs only
    // while the result is still 0, except Monitor::wire(), which runs in any case.
    if (!CommonMethods::getReducePort()) return;
    Json result = Json::array({0, "OK"});
    // Comes before the monitor starts anything, so that threads created from here on inherit the
    // blocked SIGUSR1.
    if (!startStopSignalThread()) result = Json::array({1, "Failed to start the stop signal thread."});
    Monitor::wire();
    if (result[0] == 0) result = LibRESTfulAdapter::setLibFunc(&Monitor::libCallback);
    if (result[0] == 0) {
        result = Monitor::startBeforeTimer();
        // The start may have failed partway, so whatever timers it had started are stopped before
        // the process exits.
        if (!result.is_array() || result[0] != 0) Monitor::stopTimers();
    }
    if (!result.is_array() || result[0] != 0) {
        LOG_ERROR(Logger::getCommonLogger(), text::pyStr(result.is_array() && result.size() > 1 ? result[1] : result));
        printResult(result);
        throw RedfishStartupExit{1};
    }
}

void RedfishMain::runTimers() {
    if (!CommonMethods::getReducePort()) return;
    Json result = Monitor::startTimers();
    // Runs only once the timers have started. If either step fails, the timers are stopped before
    // the result is printed and the exit is thrown.
    if (result.is_array() && result[0] == 0) result = Monitor::startAfterTimer();
    if (!result.is_array() || result[0] != 0) {
        Monitor::stopTimers();
        LOG_ERROR(Logger::getCommonLogger(), text::pyStr(result.is_array() && result.size() > 1 ? result[1] : result));
        printResult(result);
        throw RedfishStartupExit{1};
    }
}

// Answers each input line with exactly one output line, so the other side can match them by order
// alone.
void RedfishMain::dealPipeMessage(std::FILE* in, std::FILE* out) {
    if (!CommonMethods::getReducePort()) return;
    std::string line;
    for (;;) {
        line.clear();
        int c;
        // Tells an empty line from the end of the input. A last line without a newline still sets
        // it and is answered; the next round reads nothing and returns.
        bool any = false;
        while ((c = std::fgetc(in)) != EOF) {
            any = true;
            if (c == '\n') break;
            line.push_back(static_cast<char>(c));
        }
        if (!any) return;  // end of input
        std::string answer;
        // A blank line does not reach the monitor but is still answered, with an empty line, which
        // keeps requests and answers in step.
        if (!text::strip(line).empty()) {
            Json r = Monitor::libCallback(line);
            answer = r.is_array() && r.size() > 1 && r[1].is_string() ? r[1].get<std::string>()
                                                                      : "Failed to call lib function.";
            // One answer per line: a reply text never spans lines.
            answer = text::replaceAll(answer, "\n", "\\n");
        }
        std::fputs((answer + "\n").c_str(), out);
        // The other side may be waiting for this answer before it sends its next line; left in the
        // buffer, it would block both.
        std::fflush(out);
    }
}

Json RedfishMain::socketConvert(const std::string& requestText, const std::string& remoteAddr, int remotePort,
                                const std::string& localAddr, int localPort) {
    SocketPeer peer;
    in_addr remote{}, local{};
    if (inet_pton(AF_INET, remoteAddr.c_str(), &remote) == 1 && inet_pton(AF_INET, localAddr.c_str(), &local) == 1 &&
        (ntohl(remote.s_addr) >> 24) == 127) {
        peer.kind = SocketPeer::Kind::Loopback;
        peer.uid = olvusocket::loopbackPeerUid(remote.s_addr, static_cast<uint16_t>(remotePort), local.s_addr,
                                               static_cast<uint16_t>(localPort));
    }
    Json value = LibAdapter::libSocketCallFunction(requestText, peer);
    // The value is turned into reply text and parsed back, so the route gets what a reader of that
    // text would get.
    return LibRESTfulAdapter::parseReplyText(olvusocket::replyText(value));
}
