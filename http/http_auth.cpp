// HTTP basic authentication's users (see http_server.h): a password file of
// crypt(3) hashes, checked by libxcrypt.
#include <vexa/http_server.h>

#include <algorithm>
#include <cerrno>
#include <crypt.h>
#include <cstring>
#include <fstream>
#include <sstream>

// --- basic authentication ---------------------------------------------------------

int HttpBasicAuth::load(const char* path, std::string* error)
{
    std::ifstream in(path);
    if (!in) {
        *error = std::string(path) + ": " + strerror(errno);
        return -1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // An empty file is not a read error here; it reaches parse(), which refuses it for having no
    // user.
    if (in.bad()) {
        *error = std::string(path) + ": " + strerror(errno);
        return -1;
    }
    if (parse(text.str(), error) < 0) {
        *error = std::string(path) + ": " + *error;
        return -1;
    }
    return 1;
}

// Users are gathered in a local list and put in place only when every line is good, so a failed
// reload leaves the former users in force.
int HttpBasicAuth::parse(std::string_view text, std::string* error)
{
    std::vector<User> users;
    int number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
        // Counted before blank lines and comments are skipped, so the number in an error matches
        // the file.
        number++;
        // Removed before the blank test, so an empty line with a CR LF ending still counts as
        // blank.
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line[0] == '#')
            continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) {
            *error = where + "expected USER:HASH";
            return -1;
        }
        const std::string_view hash = line.substr(colon + 1);
        static const char* const kinds[] = { "$2y$", "$2b$", "$2a$", "$5$", "$6$" };
        bool known = false;
        for (const char* k : kinds)
            known = known || hash.substr(0, strlen(k)) == k;
        if (!known) {
            *error = where
                + "the hash is not bcrypt ($2y$, $2b$) or SHA-crypt ($5$, $6$): a password in clear "
                  "or an old hash is refused";
            return -1;
        }
        // crypt(3) must know it: hashed with itself as the setting, a hash
        // it cannot read gives "*" or an error.
        crypt_data data {};
        const std::string h(hash);
        // The empty password is only a probe of the hash's format; whether it matches is not
        // looked at.
        const char* out = crypt_r("", h.c_str(), &data);
        if (!out || out[0] == '*') {
            *error = where + "a hash crypt(3) cannot read";
            return -1;
        }
        // check() stops at the first entry with a name, so a second one would never be used.
        for (const User& u : users) {
            if (u.name == line.substr(0, colon)) {
                *error = where + "user \"" + u.name + "\" given twice";
                return -1;
            }
        }
        users.push_back(User { std::string(line.substr(0, colon)), h, {} });
    }
    if (users.empty()) {
        *error = "no user";
        return -1;
    }
    // Locked only for the exchange: the slow hashing above does not hold up check(). The new
    // entries start with no verified password, so earlier ones are forgotten.
    std::lock_guard lock(mutex_);
    users_ = std::move(users);
    return 1;
}

namespace {

// Compared in time independent of where the two differ.
bool sameText(std::string_view a, std::string_view b)
{
    // Unequal lengths set the difference from the start, and the loop still runs over the shorter
    // length.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

bool HttpBasicAuth::check(std::string_view user, std::string_view password) const
{
    // Held through the hashing as well, since the entry's verified password is read and written
    // here; concurrent checks take turns.
    std::lock_guard lock(mutex_);
    for (const User& u : users_) {
        if (u.name != user)
            continue;
        // A password that matched before skips the slow hash. Empty means none yet, so an empty
        // password always goes through crypt_r.
        if (!u.verified.empty() && sameText(u.verified, password))
            return true;
        crypt_data data {};
        const std::string pw(password);
        const char* out = crypt_r(pw.c_str(), u.hash.c_str(), &data);
        // With the stored hash as the setting, the right password reproduces that hash exactly. A
        // wrong one leaves the remembered password as it was.
        const bool ok = out && out[0] != '*' && sameText(out, u.hash);
        if (ok)
            u.verified = pw;
        return ok;
    }
    return false;
}
