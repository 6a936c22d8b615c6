#pragma once
// Linux layer of model "OlvuToken": tokens are 32 random bytes from the
// kernel, written as 64 lower-case hexadecimal digits.
#include "lib/common/Olvu/OlvuToken.h"

namespace Linux {

class OlvuToken : public ::OlvuToken {
public:
    // A new token, or null when no random bytes could be read.
    static Json regernateToken();

protected:
    Json makeToken() const override { return regernateToken(); }
};

}  // namespace Linux

class ClassRegistry;
// Registers the agent's own service models of this directory.
void registerOlvuTokenClasses(ClassRegistry& registry);
