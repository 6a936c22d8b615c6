// oam_reload: re-applies the install root's "config/OAM.ini" to the running
// agent. The file is checked with the agent's own validation and sent as
// one PATCH of model "OAMConfig" (no entity tag, no token) to the monitor,
// or in reduced-port mode to the Redfish process. One line of output.
//
// Exit codes: 127 no file, 1 unreadable or not JSON, 2 refused by the
// validation, 3 no usable answer, 0 an answer ("OK" or "Failed, <message>").
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>

#include "bin/LibAdapter.h"
#include "bin/LibRESTfulAdapter.h"
#include "lib/common/CommonMethods/CommonMethods.h"
#include "lib/common/log/Logger.h"
#include "lib/common/nic/OAMCfg.h"
#include "lib/common/text/JsonText.h"
#include "lib/common/text/PyLiteral.h"
#include "lib/common/text/StrUtil.h"
#include "tools/ToolSetup.h"

namespace {

NamedLogger& log() { return Logger::getCommonLogger(); }

int finish(int code, const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return code;
}

// Logged as an error and printed.
int fail(int code, const std::string& line) {
    LOG_ERROR(log(), line);
    return finish(code, line);
}

}  // namespace

int main(int argc, char**) {
    if (argc > 1) {
        std::fputs("usage: oam_reload\n", stderr);
        return 2;
    }
    toolsetup::enterInstallRoot(CommonMethods::getProjectAbsolutePath(), "./config/logging.cfg");
    LibAdapter::initResources();
    toolsetup::connectToAgent();

    const std::string path = CommonMethods::joinRoot(OAMCfg::CFG_FILE);
    const std::string quoted = text::pyRepr(Json(path));
    if (::access(path.c_str(), F_OK) != 0)
        return fail(127, text::format("OAM configuration file %s does not exists.", quoted.c_str()));
    Json cfg;
    try {
        std::ifstream in(path);
        if (!in) return fail(1, text::format("Failed to load OAM configuration file %s.", quoted.c_str()));
        std::stringstream ss;
        ss << in.rdbuf();
        if (in.bad()) throw std::runtime_error("read error");
        auto parsed = text::jsonLoads(ss.str());
        if (!parsed) {
            LOG_ERROR(log(), "OAM configuration file is not JSON file.");
            return finish(1, text::format("%s is not a JSON file.", quoted.c_str()));
        }
        cfg = *parsed;
    } catch (const std::exception&) {
        LOG_EXCEPTION(log(), "Failed to load OAM configuration file.");
        return finish(1, text::format("Failed to load OAM configuration file %s.", quoted.c_str()));
    }
    auto [ok, msg] = OAMCfg::checkOAMCfg(cfg);
    if (!ok) return fail(2, msg);

    Json answer = LibRESTfulAdapter::libRESTfulInterface("OAMConfig", "PATCH", cfg);
    if (!answer.is_object()) return fail(3, "Invalid response from socket server, try again later.");
    if (answer.value("status", Json()) == 200) return finish(0, "OK");
    return finish(0, "Failed, " + text::pyStr(answer.value("message", Json())));
}
