/* Where a connection string holds a password, so that no text that shows it
 * (a log line, an error, the shell's banner) ever shows the password: the
 * one rule the driver and the library both use. C++, header only. */
#ifndef QSCLI_SECRETS_H
#define QSCLI_SECRETS_H

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <vector>

namespace qsecret {

struct Span {
    size_t first, second;  // [first, second)
    bool operator<(const Span& o) const { return first < o.first; }
};

/* The [begin, end) spans of the passwords in `dsn`: the one of a URI's user
 * part (scheme://user:PASSWORD@host), and the value of every password=...
 * setting (libpq keyword strings, URI query parameters), quoted or not. */
inline std::vector<Span> password_spans(const std::string& dsn) {
    std::vector<Span> spans;
    const size_t scheme = dsn.find("://");
    if (scheme != std::string::npos) {
        const size_t start = scheme + 3;
        size_t end = dsn.find_first_of("/?#", start);
        if (end == std::string::npos) end = dsn.size();
        // The host follows the last '@' of the authority; the user name ends
        // at the first ':' before it.
        const size_t at = dsn.rfind('@', end);
        if (at != std::string::npos && at >= start) {
            const size_t colon = dsn.find(':', start);
            if (colon < at) spans.push_back({colon + 1, at});
        }
    }
    static const char key[] = "password";
    const size_t klen = sizeof key - 1;
    for (size_t i = 0; i + klen <= dsn.size(); ++i) {
        size_t k = 0;
        while (k < klen && std::tolower(static_cast<unsigned char>(dsn[i + k])) == key[k]) ++k;
        if (k < klen) continue;
        // A whole word: not the end of another keyword (e.g. "sslpassword"
        // is a password too, so only letters after it disqualify).
        size_t p = i + klen;
        if (p < dsn.size() && std::isalnum(static_cast<unsigned char>(dsn[p]))) continue;
        while (p < dsn.size() && dsn[p] == ' ') ++p;
        if (p >= dsn.size() || dsn[p] != '=') continue;
        ++p;
        while (p < dsn.size() && dsn[p] == ' ') ++p;
        size_t b = p, e = p;
        if (p < dsn.size() && dsn[p] == '\'') {
            b = ++e;
            while (e < dsn.size() && dsn[e] != '\'') e += dsn[e] == '\\' && e + 1 < dsn.size() ? 2 : 1;
            if (e > dsn.size()) e = dsn.size();
        } else {
            while (e < dsn.size() && !std::isspace(static_cast<unsigned char>(dsn[e])) && dsn[e] != '&') ++e;
        }
        if (e > b) spans.push_back({b, e});
        i = e;
    }
    return spans;
}

/* `dsn` with each password as ***. */
inline std::string masked(const std::string& dsn) {
    std::vector<Span> spans = password_spans(dsn);
    std::string out;
    size_t from = 0;
    std::sort(spans.begin(), spans.end());
    for (const auto& s : spans) {
        if (s.first < from) continue;
        out.append(dsn, from, s.first - from);
        out += "***";
        from = s.second;
    }
    out.append(dsn, from, std::string::npos);
    return out;
}

/* `text` with every occurrence of a password of `dsn` (and of `password`,
 * when given) as ***: for messages that quote a part of the string. */
inline std::string scrubbed(std::string text, const std::string& dsn, const std::string& password = "") {
    std::vector<std::string> secrets;
    for (const auto& s : password_spans(dsn)) secrets.push_back(dsn.substr(s.first, s.second - s.first));
    if (!password.empty()) secrets.push_back(password);
    for (const std::string& secret : secrets) {
        if (secret.size() < 2) continue;  // a one-character password would mask every such letter
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3))
            text.replace(at, secret.size(), "***");
    }
    return masked(text);
}

/* The keyword/value settings of a libpq keyword string, as libpq reads
 * them: `key = value`, the value unquoted up to white space or in single
 * quotes, with backslash escapes in both. Each as the [begin, end) span of
 * the whole setting and its key; text that is no setting ends the list as
 * one with an empty key. */
struct Setting {
    Span whole;
    std::string key;
};

inline std::vector<Setting> keyword_settings(const std::string& dsn) {
    std::vector<Setting> out;
    size_t i = 0;
    const size_t n = dsn.size();
    auto space = [&](size_t k) { return std::isspace(static_cast<unsigned char>(dsn[k])) != 0; };
    while (true) {
        while (i < n && space(i)) ++i;
        if (i >= n) return out;
        const size_t begin = i;
        while (i < n && dsn[i] != '=' && !space(i)) ++i;
        std::string key = dsn.substr(begin, i - begin);
        while (i < n && space(i)) ++i;
        if (i >= n || dsn[i] != '=') {
            out.push_back({{begin, n}, std::string()});  // kept for libpq to refuse
            return out;
        }
        ++i;
        while (i < n && space(i)) ++i;
        if (i < n && dsn[i] == '\'') {
            for (++i; i < n && dsn[i] != '\''; ++i)
                if (dsn[i] == '\\') ++i;
            if (i < n) ++i;
        } else {
            for (; i < n && !space(i); ++i)
                if (dsn[i] == '\\') ++i;
        }
        if (i > n) i = n;
        out.push_back({{begin, i}, std::move(key)});
    }
}

/* Whether the library reads `name` as a PostgreSQL server (a URI, or a libpq
 * keyword string: its first word a keyword followed by '='), not as the
 * engine's database file. */
inline bool names_server(const std::string& name) {
    auto starts_nocase = [&](const char* prefix) {
        size_t k = 0;
        for (; prefix[k]; ++k)
            if (k >= name.size() || (name[k] | 0x20) != prefix[k]) return false;
        return true;
    };
    if (starts_nocase("postgresql://") || starts_nocase("postgres://")) return true;
    static const char* const keywords[] = {
        "host", "hostaddr", "port", "dbname", "user", "password", "passfile", "service", "connect_timeout",
        "sslmode", "options", "application_name", "target_session_attrs", "client_encoding", "sslrootcert",
        "prepared_statements"};
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    size_t k = 0;
    while (k < name.size() && space(name[k])) ++k;
    size_t w = k;
    while (w < name.size() && ((name[w] >= 'a' && name[w] <= 'z') || name[w] == '_')) ++w;
    size_t eq = w;
    while (eq < name.size() && space(name[eq])) ++eq;
    if (eq >= name.size() || name[eq] != '=') return false;
    const std::string word = name.substr(k, w - k);
    for (const char* kw : keywords)
        if (word == kw) return true;
    return false;
}

/* `dsn` with the setting `key` given `value` (plain: no quotes, spaces or
 * '&'), once, in place of any it had; the rest untouched. */
inline std::string with_setting(const std::string& dsn, const std::string& key, const std::string& value) {
    const std::string setting = key + "=" + value;
    if (dsn.find("://") != std::string::npos) {
        const size_t q = dsn.find('?');
        std::string out = dsn.substr(0, q);
        char sep = '?';
        if (q != std::string::npos) {
            size_t from = q + 1;
            while (from <= dsn.size()) {
                size_t end = dsn.find('&', from);
                if (end == std::string::npos) end = dsn.size();
                const std::string part = dsn.substr(from, end - from);
                if (!part.empty() && part.compare(0, key.size() + 1, key + "=") != 0) {
                    out += sep;
                    out += part;
                    sep = '&';
                }
                from = end + 1;
            }
        }
        return out + sep + setting;
    }
    std::string out;
    for (const Setting& s : keyword_settings(dsn)) {
        if (s.key == key) continue;
        out.append(dsn, s.whole.first, s.whole.second - s.whole.first);
        out += ' ';
    }
    return out + setting;
}

}  // namespace qsecret

#endif /* QSCLI_SECRETS_H */
