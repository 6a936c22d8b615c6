#pragma once
// Trust in the BMC's HTTPS service when no trust anchor is configured: the
// BMC's certificate is its own, so its public key is pinned. The pin (the
// SHA-256 of the certificate's SubjectPublicKeyInfo, written
// "sha256//<base64>") is taken on the first connection after a registration
// over the link device and kept in "config/vemo_crt/vemo_key.pin" (mode
// 0600). A different key is refused until the next registration over the
// device allows a new pin.
#include <cstdint>
#include <functional>
#include <string>

class BmcKeyPin {
public:
    static constexpr const char* PIN_DIR = "config/vemo_crt";
    static constexpr const char* PIN_FILE = "config/vemo_crt/vemo_key.pin";

    // A registration over the device succeeded: the first connection that
    // starts after this call pins the key it is shown.
    static void allowNewPin();
    // The registration ended, or the BMC is verified by configured anchors:
    // no connection takes a new pin before the next registration.
    static void forbidNewPin();

    // The check of one request, made before its connection starts: true for
    // the pinned key; a key is pinned only when a registration allowed it
    // before the check was made and no other connection took the pin first.
    static std::function<bool(const std::string& keyPin)> checker();

    // The pinned key ("sha256//<base64>"); "" when none.
    static std::string pinned();
    // The pin file under the install root.
    static std::string pinPath();

    // Test seam: forgets the pin in memory (it is read again from the file)
    // and the allowance.
    static void resetForTest();

private:
    static bool check(const std::string& keyPin, uint64_t generation);
};
