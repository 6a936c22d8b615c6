/*
 * Supplies the random token that makeToken() hands on, and registers the class.
 */
#include "lib/Linux/Olvu/OlvuToken.h"

#include "lib/common/CommonMethods/CommonMethods.h"

namespace Linux {

Json OlvuToken::regernateToken() {
    std::optional<std::string> token = CommonMethods::getRandomForLinux(32);
    // Failure becomes JSON null, which callers can tell from any token string.
    if (!token) return nullptr;
    return *token;
}

}  // namespace Linux

void registerOlvuTokenClasses(ClassRegistry& registry) {
    registry.add<Linux::OlvuToken>("lib.Linux.Olvu.OlvuToken.OlvuToken");
}
