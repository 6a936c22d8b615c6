#pragma once
// Model "OlvuToken": makes the agent token, the secret every token-checked
// socket request must carry, and publishes it to the agent-wide state. A read
// makes a new token and answers an empty object, so a token never leaves the
// process through a read.
#include <mutex>
#include <string>

#include "lib/common/BaseLibManage/BaseLibClass.h"

class OlvuToken : public BaseLibClass {
public:
    OlvuToken() : BaseLibClass(Bare{}) {}

    const MethodTable& methods() const override;

    // A new token; "" on this layer (the platform layer makes real ones).
    static Json regernateToken();
    // The token last published ("" at start).
    static Json currentToken();

    // Makes and publishes a new agent token; fills no field.
    Json getAllInfo(const CallArgs& args);
    Json callRegernateToken(const CallArgs& args);

protected:
    virtual Json makeToken() const { return regernateToken(); }

private:
    static std::mutex& mutex();
    static Json& current();
};
