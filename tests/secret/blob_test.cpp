/*
 * Checks how a stored credential's raw bytes become key text, and which messages a user sees when
 * they cannot. One table runs each blob through decode_credential_blob and expects either a text
 * or an error. A second test checks the repair advice that ends the message.
 */
#include "secret/blob.hpp"

#include <gtest/gtest.h>

#include "domain/error.hpp"

namespace lorvane::secret {
namespace {

using namespace std::string_literals;

const std::string kOdd = "not a valid UTF-16LE string";
const std::string kSurrogate = "not valid UTF-16LE text";
const std::string kNul = "contains NUL bytes";
const std::string kControl = "contains control characters";

TEST(CredentialBlob, DecodesEveryStoredForm) {
    struct Case {
        const char* name;
        std::string blob;
        std::string text;   // expected text when `error` is empty
        std::string error;  // a part of the expected message
    };
    // The s suffix keeps embedded zero bytes, at which a plain literal would be cut off. Code
    // units are little-endian: 3D D8 00 DE is D83D DE00, and 0x10000 + (0x3D << 10) + 0x200 gives
    // U+1F600. The last literal is split because "cd" would otherwise be read as more digits of
    // the hex escape.
    const Case cases[] = {
        {"utf8", "sk-abc123", "sk-abc123", ""},
        {"utf8 with terminator", "sk-abc123\0"s, "sk-abc123", ""},
        {"utf16 without mark", "s\0k\0-\0x\0"s, "sk-x", ""},
        {"utf16 with mark", "\xFF\xFEs\0k\0"s, "sk", ""},
        {"utf16 with terminator", "s\0k\0\0\0"s, "sk", ""},
        {"utf16 chinese", "\x2D\x4E\x87\x65"s, "中文", ""},
        {"utf16 surrogate pair", "\xFF\xFE\x3D\xD8\x00\xDE"s, "\U0001F600", ""},
        {"blanks trimmed", "  key \n", "key", ""},
        {"empty", "", "", ""},
        {"zeros only", "\0\0\0\0"s, "", ""},
        {"odd invalid utf8", "\xC3\x28\x41"s, "", kOdd},
        {"lone high surrogate", "\xFF\xFE\x3D\xD8"s, "", kSurrogate},
        {"lone low surrogate", "\xFF\xFE\x00\xDE"s, "", kSurrogate},
        {"inner nul", "ab\0cd"s, "", kNul},
        {"inner tab", "ab\tcd", "", kControl},
        {"inner line feed", "ab\ncd", "", kControl},
        {"inner c1 control",
         "ab\xC2\x85"
         "cd",
         "", kControl},
    };
    for (const Case& c : cases) {
        try {
            const std::string text = decode_credential_blob(c.blob);
            // Both outcomes check c.error, so a blob that decodes when it should fail is caught
            // here, and the reverse in the handler.
            EXPECT_TRUE(c.error.empty()) << c.name << ": decoded as " << text;
            EXPECT_EQ(text, c.text) << c.name;
        } catch (const domain::AppError& e) {
            EXPECT_EQ(e.kind(), domain::ErrorKind::Config) << c.name;
            EXPECT_FALSE(c.error.empty()) << c.name << ": " << e.what();
            EXPECT_TRUE(e.detail().starts_with(
                "could not read the API key from the Secret Service: the stored value "))
                << c.name;
            EXPECT_NE(e.detail().find(c.error), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

TEST(CredentialBlob, RepairMessagesNameTheKeyEntry) {
    // One blob for each of two refusals, an inner NUL and a control character, since both must end
    // with the same advice.
    for (const std::string& blob : {"a\0b"s,
                                    "a\x01"
                                    "b"s}) {
        try {
            decode_credential_blob(blob);
            ADD_FAILURE() << "accepted";
        } catch (const domain::AppError& e) {
            EXPECT_TRUE(e.detail().ends_with(
                "Re-save the key in Settings -> Model, or delete \"lorvane:llm_api_key\" from "
                "the Secret Service and enter it again"))
                << e.detail();
        }
    }
}

}  // namespace
}  // namespace lorvane::secret
