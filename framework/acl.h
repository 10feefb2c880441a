#pragma once
// The text a page's call is rejected with when the access check refuses it.
#include <string>
#include <string_view>

namespace fw {

// "Command " + the key as the page sent it + " not allowed by ACL".
inline std::string acl_refusal_text(std::string_view command_key) {
    std::string t = "Command ";
    t.append(command_key).append(" not allowed by ACL");
    return t;
}

}  // namespace fw
