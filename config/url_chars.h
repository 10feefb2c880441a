#pragma once
// The ASCII classes the URL reader and the resolver read a scheme and a host with: URLs are
// read by byte, never by the locale's idea of a letter.
namespace wl::config::url_chars {

inline bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace wl::config::url_chars
