#pragma once

// Passwords kept in settings files sealed under a key of the current user.

#include <QString>

namespace kolvane {

// Seals a password for storage in a settings file: base64 (RFC 4648, standard
// alphabet with padding) of a version byte, a random nonce and the secretbox
// ciphertext of the UTF-8 text, under the current user's key (created on first
// use in TAppPaths::KeyDir()). The empty text stays empty and needs no key.
// Raises Exception when the key cannot be created or read.
QString ProtectPassword(const QString& aPassword);

// Opens a value made by ProtectPassword. Anything that does not open under the
// current user's key (a plain password typed into the file, another user's
// value, damaged or non-base64 text, no key at all) is returned unchanged.
// Never creates a key.
QString UnprotectPassword(const QString& aStored);

} // namespace kolvane
