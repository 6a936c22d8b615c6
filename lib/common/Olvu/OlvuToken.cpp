/*
 * Keeps the current token in one process-wide value behind a mutex. getAllInfo makes a token,
 * stores it and hands it to BaseLibAdapter, while callRegernateToken just returns what makeToken
 * gives.
 */
#include "lib/common/Olvu/OlvuToken.h"

#include "bin/BaseLibAdapter.h"

const MethodTable& OlvuToken::methods() const {
    static const MethodTable t = MethodTable()
                                     .read("getAllInfo", &OlvuToken::getAllInfo, 0, 0)
                                     .call("regernateToken", &OlvuToken::callRegernateToken, 0, 0);
    return t;
}

Json OlvuToken::regernateToken() { return ""; }

std::mutex& OlvuToken::mutex() {
    static std::mutex m;
    return m;
}

Json& OlvuToken::current() {
    static Json token = "";
    return token;
}

Json OlvuToken::currentToken() {
    std::lock_guard<std::mutex> g(mutex());
    return current();
}

Json OlvuToken::getAllInfo(const CallArgs&) {
    Json token = makeToken();
    // The store and the hand-over share one lock, so calls running at once cannot leave the two
    // with different tokens.
    std::lock_guard<std::mutex> g(mutex());
    current() = token;
    BaseLibAdapter::setOLVUToken(token);
    return nullptr;
}

Json OlvuToken::callRegernateToken(const CallArgs&) { return makeToken(); }
