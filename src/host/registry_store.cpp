// The registry's file store (see registry_store.h). The file is text, one
// record a line: "K <key>" for a key, "V <key> <name> <type> <hex data>" for a
// value, every field but the type and data percent-escaped, so any byte can
// stand in a name. A file that does not parse is never overwritten.
#include "host/registry_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* const root_names[REG_ROOT_COUNT] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                                "HKEY_USERS", "HKEY_CURRENT_CONFIG", "HKEY_DYN_DATA"};

// The map in Store finds records by folded path, so this name only preserves the spelling for
// listing and for writing back. The values stay in the order they were added, and
// registry_set_value keeps their names distinct without regard to case.
struct KeyRecord {
    std::string name;  // the full path as first written, root included
    std::vector<RegistryValue> values;
};

// A whole store in memory. Each public operation builds a fresh one from the file under the lock,
// so nothing is cached between calls, and a change lasts only once write_store has succeeded.
struct Store {
    std::map<std::string, KeyRecord> keys;  // by the folded full path
    bool sound = true;                      // false: the file did not parse
};

std::string config_directory() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, since it would make the store depend on the current
    // directory.
    if (xdg && *xdg == '/') return std::string(xdg) + "/zavil";
    const char* home = getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + "/.config/zavil";
}

// Only the ASCII letters change, byte for byte, so the result is as long as the input.
// registry_list relies on that when it cuts a folded prefix's length off an unfolded name. Letters
// outside ASCII still differ by case.
std::string fold(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
    return out;
}

// The key's full path, or "" for a path with an empty part.
std::string full_path(int root, const std::string& path) {
    if (root < 0 || root >= REG_ROOT_COUNT) return std::string();
    std::string out = root_names[root];
    size_t start = 0;
    std::string p = path;
    while (!p.empty() && p.back() == '\\') p.pop_back();
    // A path that is empty or holds nothing but backslashes names the root key itself.
    if (p.empty()) return out;
    while (start <= p.size()) {
        size_t end = p.find('\\', start);
        if (end == std::string::npos) end = p.size();
        // Two backslashes in a row, or one at the start, make an empty part. For "A\\B" written
        // with two backslashes, the first turn takes "A" and sets start to 2, where the next
        // backslash is found at once, so end equals start.
        if (end == start) return std::string();
        out += '\\';
        out.append(p, start, end - start);
        start = end + 1;
    }
    return out;
}

// The root names hold no backslash and full_path puts one before every part, so a path without one
// is a bare root. The empty path also passes this test, so callers must rule it out first.
bool is_root_path(const std::string& full) { return full.find('\\') == std::string::npos; }

// Escaping the space and the control bytes keeps a name from splitting its field or its line: "My
// App" becomes "My%20App". The loop variable is unsigned because a negative char would index
// outside the digit table.
std::string escape_field(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c <= ' ' || c == '%' || c >= 0x7F) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += (char)c;
        }
    }
    // The empty text needs a mark because split_fields drops an empty field at the end of a line.
    // It cannot be confused with a real percent sign, which is written as "%25".
    return out.empty() ? "%" : out;  // a lone % stands for the empty text
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

bool unescape_field(const std::string& text, std::string* out) {
    out->clear();
    if (text == "%") return true;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            *out += text[i];
            continue;
        }
        // Two digits must follow the percent sign: in "%4" i + 2 is 2, the size, so the field is
        // refused, while "%41" has size 3 and gives "A".
        if (i + 2 >= text.size()) return false;
        int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        *out += (char)(hi * 16 + lo);
        i += 2;
    }
    return true;
}

bool unhex(const std::string& text, std::string* out) {
    out->clear();
    if (text == "-") return true;
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        *out += (char)(hi * 16 + lo);
    }
    return true;
}

// Two upper-case digits a byte, so "AB" becomes "4142". Empty data is written as "-", since an
// empty last field would vanish in split_fields and leave the record one field short.
std::string to_hex(const std::string& data) {
    static const char hex[] = "0123456789ABCDEF";
    if (data.empty()) return "-";
    std::string out;
    for (unsigned char c : data) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

// Two spaces in a row give an empty field between them, but a space at the end of the line adds
// none. The callers tell records apart by the exact number of fields.
std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        out.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Returns the existing record if the path matches without regard to case, and then the first
// spelling stays. The pointer remains good while other keys are added, because a std::map does not
// move its elements.
KeyRecord* add_key(Store* store, const std::string& full) {
    std::string folded = fold(full);
    auto found = store->keys.find(folded);
    if (found != store->keys.end()) return &found->second;
    KeyRecord& k = store->keys[folded];
    k.name = full;
    return &k;
}

Store read_store(const std::string& file) {
    Store store;
    FILE* f = fopen(file.c_str(), "rbe");
    if (!f) {
        // A missing file is an empty, sound store, which is how the first key comes to be written.
        // After any other failure the contents are unknown, so the store is marked unsound and
        // write_store will not replace the file.
        if (errno != ENOENT) store.sound = false;
        return store;
    }
    std::string line;
    int c;
    // Takes one record and empties the line for the next. A bad record marks the store unsound but
    // reading goes on, so the sound records are still there for lookups. The header line is
    // accepted wherever it stands and is not required.
    auto take_line = [&]() {
        if (line.empty()) return;
        std::vector<std::string> fields = split_fields(line);
        std::string key;
        if (fields.size() == 2 && fields[0] == "K" && unescape_field(fields[1], &key)) {
            add_key(&store, key);
        } else if (fields.size() == 5 && fields[0] == "V" && unescape_field(fields[1], &key)) {
            RegistryValue v;
            v.type = atoi(fields[3].c_str());
            if (!unescape_field(fields[2], &v.name) || !unhex(fields[4], &v.data) || v.type < 1 || v.type > 3) {
                store.sound = false;
            } else {
                // The key is added if no K line came before, so a V line is enough to bring its
                // key into being.
                add_key(&store, key)->values.push_back(v);
            }
        } else if (!(fields.size() == 2 && fields[0] == "zavil-registry")) {
            store.sound = false;
        }
        line.clear();
    };
    while ((c = fgetc(f)) != EOF) {
        if (c == '\n') take_line();
        else line += (char)c;
    }
    // The last line may lack its newline.
    take_line();
    // fgetc answers EOF for a read error too. Without this check a store cut short would look
    // complete, and the next change would write it back without the rest.
    if (ferror(f)) store.sound = false;
    fclose(f);
    return store;
}

bool write_store(const std::string& file, const Store& store) {
    if (!store.sound) return false;
    std::string text = "zavil-registry 1\n";
    for (const auto& [folded, key] : store.keys) {
        text += "K " + escape_field(key.name) + "\n";
        for (const RegistryValue& v : key.values)
            text += "V " + escape_field(key.name) + " " + escape_field(v.name) + " " + std::to_string(v.type) + " " +
                    to_hex(v.data) + "\n";
    }
    // The new file lies in the same directory, so the rename stays within one file system and
    // replaces the store in one step. One fixed name is enough because writers hold the exclusive
    // lock, and O_TRUNC clears what an interrupted write left behind.
    std::string temp = file + ".new";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. Any
    // failure but EINTR leaves done short of the size, which the next check catches.
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += (size_t)w;
    }
    // The data must reach the disk before the rename, or a crash could leave the store's name on
    // an incomplete file.
    bool ok = done == text.size() && fsync(fd) == 0;
    // close stands first in the expression so that the descriptor is closed even when ok is
    // already false.
    ok = close(fd) == 0 && ok;
    if (!ok || rename(temp.c_str(), file.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    return true;
}

// The store's lock for one operation; `changing` takes it exclusively.
struct StoreLock {
    int fd = -1;
    explicit StoreLock(bool changing) {
        std::string dir = config_directory();
        // Makes up to two levels, for example ~/.config and then ~/.config/zavil. The results of
        // mkdir are not looked at: an existing directory is fine, and a missing one shows when the
        // lock file fails to open.
        std::string parent = dir.substr(0, dir.rfind('/'));
        mkdir(parent.c_str(), 0700);
        mkdir(dir.c_str(), 0700);
        // The lock has a file of its own because the rename gives the store a new inode each time;
        // a lock on the old one would not hold off a process that opens the new one. O_CLOEXEC
        // keeps a program started meanwhile from inheriting the descriptor and, with it, the lock.
        fd = open((dir + "/registry.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return;
        while (flock(fd, changing ? LOCK_EX : LOCK_SH) != 0)
            if (errno != EINTR) {
                close(fd);
                fd = -1;
                return;
            }
    }
    ~StoreLock() {
        if (fd >= 0) close(fd);  // closing releases the lock
    }
    bool held() const { return fd >= 0; }
};

const KeyRecord* find_key(const Store& store, const std::string& full) {
    auto found = store.keys.find(fold(full));
    return found == store.keys.end() ? nullptr : &found->second;
}

// The roots exist even without a record, so they count as present in an empty store.
bool key_exists(const Store& store, const std::string& full) {
    return !full.empty() && (is_root_path(full) || find_key(store, full));
}

}  // namespace

std::string registry_store_file() { return config_directory() + "/registry"; }

bool registry_create_key(int root, const std::string& path) {
    std::string full = full_path(root, path);
    if (full.empty()) return false;
    // The lock is taken before the read and held until after the write; otherwise two processes
    // could read the same store and the later write would lose the earlier change.
    StoreLock lock(true);
    if (!lock.held()) return false;
    Store store = read_store(registry_store_file());
    if (key_exists(store, full)) return true;
    // Walks the backslashes from left to right. For HKEY_CURRENT_USER\A\B the first prefix is the
    // root, which is passed over, and the second, HKEY_CURRENT_USER\A, is added if missing. The
    // full path follows after the loop.
    for (size_t at = full.find('\\'); at != std::string::npos; at = full.find('\\', at + 1))
        if (!find_key(store, full.substr(0, at)) && !is_root_path(full.substr(0, at))) add_key(&store, full.substr(0, at));
    add_key(&store, full);
    return write_store(registry_store_file(), store);
}

bool registry_key_exists(int root, const std::string& path) {
    std::string full = full_path(root, path);
    StoreLock lock(false);
    if (full.empty() || !lock.held()) return false;
    return key_exists(read_store(registry_store_file()), full);
}

bool registry_delete_key(int root, const std::string& path) {
    std::string full = full_path(root, path);
    if (full.empty() || is_root_path(full)) return false;
    StoreLock lock(true);
    if (!lock.held()) return false;
    Store store = read_store(registry_store_file());
    std::string folded = fold(full);
    if (!store.keys.count(folded)) return false;
    // The backslash at the end limits the check to sub-keys: deleting "a" must not be refused
    // because of a sibling "ab". Keys with this prefix sort together, so the first one at or after
    // it settles the question.
    std::string prefix = folded + "\\";
    auto next = store.keys.lower_bound(prefix);
    if (next != store.keys.end() && next->first.compare(0, prefix.size(), prefix) == 0) return false;
    store.keys.erase(folded);
    return write_store(registry_store_file(), store);
}

bool registry_set_value(int root, const std::string& path, const RegistryValue& value) {
    std::string full = full_path(root, path);
    if (full.empty()) return false;
    StoreLock lock(true);
    if (!lock.held()) return false;
    Store store = read_store(registry_store_file());
    if (!key_exists(store, full)) return false;
    // For a root that has no record yet this creates one, since key_exists lets roots through
    // without it.
    KeyRecord* key = add_key(&store, full);
    std::string folded = fold(value.name);
    auto same = std::find_if(key->values.begin(), key->values.end(),
                             [&](const RegistryValue& v) { return fold(v.name) == folded; });
    // An existing value keeps its place and the spelling of its name; only its type and data
    // change.
    if (same != key->values.end()) {
        same->type = value.type;
        same->data = value.data;
    } else {
        key->values.push_back(value);
    }
    return write_store(registry_store_file(), store);
}

bool registry_get_value(int root, const std::string& path, const std::string& name, RegistryValue* out) {
    std::string full = full_path(root, path);
    StoreLock lock(false);
    if (full.empty() || !lock.held()) return false;
    Store store = read_store(registry_store_file());
    // A root without a record has no values, so the lookup fails here just as for a missing key.
    const KeyRecord* key = find_key(store, full);
    if (!key) return false;
    std::string folded = fold(name);
    for (const RegistryValue& v : key->values)
        if (fold(v.name) == folded) {
            *out = v;
            return true;
        }
    return false;
}

bool registry_list(int root, const std::string& path, bool values, std::vector<std::string>* out) {
    std::string full = full_path(root, path);
    StoreLock lock(false);
    if (full.empty() || !lock.held()) return false;
    Store store = read_store(registry_store_file());
    if (!key_exists(store, full)) return false;
    out->clear();
    if (values) {
        // A root may exist without a record; the list is then empty and the call still succeeds.
        if (const KeyRecord* key = find_key(store, full))
            for (const RegistryValue& v : key->values) out->push_back(v.name);
    } else {
        std::string prefix = fold(full) + "\\";
        for (auto it = store.keys.lower_bound(prefix); it != store.keys.end(); ++it) {
            if (it->first.compare(0, prefix.size(), prefix) != 0) break;
            // Another backslash after the prefix marks a deeper descendant. Listing "a" shows
            // "a\b" but passes over "a\b\c".
            if (it->first.find('\\', prefix.size()) != std::string::npos) continue;
            out->push_back(it->second.name.substr(prefix.size()));
        }
    }
    std::sort(out->begin(), out->end(), [](const std::string& a, const std::string& b) { return fold(a) < fold(b); });
    return true;
}

std::string expand_environment_references(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        size_t end = text[i] == '%' ? text.find('%', i + 1) : std::string::npos;
        // A percent sign with no partner, or with its partner right after it, is copied alone and
        // the scan moves one character. In "%%HOME%" the first sign is copied and the second then
        // opens the reference to HOME.
        if (end == std::string::npos || end == i + 1) {
            out += text[i++];
            continue;
        }
        std::string name = text.substr(i + 1, end - i - 1);
        const char* value = getenv(name.c_str());
        if (value) {
            out += value;
        } else {
            // An unknown name is copied with both its signs, and the scan resumes after the
            // closing one, which therefore cannot open another reference. Inserted values are not
            // scanned again.
            out.append(text, i, end - i + 1);
        }
        i = end + 1;
    }
    return out;
}
