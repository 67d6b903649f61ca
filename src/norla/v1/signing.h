#pragma once

#include <string>
#include <type_traits>

#include "base/bytes.h"
#include "json/codec.h"

// The service's public keys and the statements it signs with them. The client
// never verifies here; the peer link does, against keys the participant
// decodes from `SigningKey::public_key`.
namespace norla::v1 {

struct SigningKey {
  std::string key_id;
  // Standard Base64 of a 32-byte Ed25519 key, kept as read: a bad text fails
  // the later key step ("a signing key is not Base64"), not the answer.
  std::string public_key;
  friend bool operator==(const SigningKey&, const SigningKey&) = default;
};

constexpr auto describe(std::type_identity<SigningKey>) {
  using json::field;
  return json::record("SigningKey", field("key_id", &SigningKey::key_id),
                      field("public_key", &SigningKey::public_key));
}

struct SignedMessage {
  std::string key_id;
  base::Bytes message;    // an encoded protobuf message; its type depends on where it stands
  base::Bytes signature;  // Ed25519, 64 bytes when it is a signature at all
  friend bool operator==(const SignedMessage&, const SignedMessage&) = default;
};

constexpr auto describe(std::type_identity<SignedMessage>) {
  using json::field;
  return json::record("SignedMessage", field("key_id", &SignedMessage::key_id),
                      field("message", &SignedMessage::message),
                      field("signature", &SignedMessage::signature));
}

}  // namespace norla::v1
