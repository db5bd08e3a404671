/*
** The settings' values: whether a value fits its field, and how each kind
** is bound to the settings write and read back from the settings read (the
** statements come from the field table too, in store_schema.cpp).
**
** An int and a bool are INTEGER columns, a string a TEXT column, and a
** string list a TEXT column holding a JSON array of strings, so that the
** column's CHECK and anyone reading the file with SQLite's JSON functions
** see the list as the API spells it.
*/
#include "store_internal.h"

#include <cstring>
#include <type_traits>

namespace qarn_store::impl {

/* A value's alternative is its field's kind. */
template <SettingKind kind, typename T>
constexpr bool kindHolds =
    std::is_same<std::variant_alternative_t<static_cast<size_t>(kind), SettingValue>, T>::value;
static_assert(kindHolds<SettingKind::kInt, int64_t> &&
                  kindHolds<SettingKind::kString, std::string> &&
                  kindHolds<SettingKind::kBool, bool> &&
                  kindHolds<SettingKind::kStringList, std::vector<std::string>>,
              "SettingValue's alternatives are in SettingKind's order");

namespace {

bool plainText(const std::string& s) {
    return s.find('\0') == std::string::npos;
}

bool fitsBytes(const std::string& s, int64_t min, int64_t max) {
    auto bytes = static_cast<int64_t>(s.size());
    return plainText(s) && bytes >= min && bytes <= max;
}

/* The number of bytes after a UTF-8 lead byte, or -1 if `c` leads none. */
int followers(unsigned char c) {
    if (c < 0x80) return 0;
    if ((c & 0xE0) == 0xC0) return 1;
    if ((c & 0xF0) == 0xE0) return 2;
    if ((c & 0xF8) == 0xF0) return 3;
    return -1;
}

/* Whether `s` is UTF-8, as JSON text must be: no overlong form, no
** surrogate, nothing past U+10FFFF. */
bool utf8(const std::string& s) {
    static const uint32_t kLeadBits[] = {0x7F, 0x1F, 0x0F, 0x07};
    static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    for (size_t i = 0; i < s.size();) {
        auto lead = static_cast<unsigned char>(s[i]);
        int more = followers(lead);
        if (more < 0 || s.size() - i <= static_cast<size_t>(more)) return false;
        uint32_t code = lead & kLeadBits[more];
        for (int k = 1; k <= more; ++k) {
            auto next = static_cast<unsigned char>(s[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        if (code < kLeast[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += static_cast<size_t>(more) + 1;
    }
    return true;
}

/* A list's items are kept as JSON, so they are UTF-8 too. */
bool fitsList(const std::vector<std::string>& items, const SettingLimits& l) {
    auto count = static_cast<int64_t>(items.size());
    if (count < l.min || count > l.max) return false;
    for (const std::string& item : items)
        if (!fitsBytes(item, 0, l.itemBytes) || !utf8(item)) return false;
    return true;
}

/* A list as its JSON array; bytes at or above 0x80 go as they are. */
std::string encodeList(const std::vector<std::string>& items) {
    std::string json = "[";
    for (const std::string& item : items) {
        if (json.size() > 1) json += ',';
        json += '"';
        for (unsigned char c : item) {
            if (c == '"' || c == '\\') {
                json += '\\';
                json += static_cast<char>(c);
            } else if (c < 0x20) {
                static const char kHex[] = "0123456789abcdef";
                json += "\\u00";
                json += kHex[c >> 4];
                json += kHex[c & 15];
            } else {
                json += static_cast<char>(c);
            }
        }
        json += '"';
    }
    return json + "]";
}

/* Reads a JSON array of strings, as any writer may have spelled it. */
class ListReader {
public:
    ListReader(const char* text, size_t bytes) : p_(text), end_(text + bytes) {}

    bool read(std::vector<std::string>& items) {
        items.clear();
        if (!take('[')) return false;
        if (take(']')) return atEnd();
        do {
            std::string item;
            if (!readString(item)) return false;
            items.push_back(std::move(item));
        } while (take(','));
        return take(']') && atEnd();
    }

private:
    void skipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool take(char c) {
        skipSpace();
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool atEnd() {
        skipSpace();
        return p_ == end_;
    }
    bool hex4(unsigned& code) {
        if (end_ - p_ < 4) return false;
        code = 0;
        for (int i = 0; i < 4; ++i, ++p_) {
            char c = *p_;
            int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
            if (digit < 0) return false;
            code = code * 16 + static_cast<unsigned>(digit);
        }
        return true;
    }
    /* A \u escape (a surrogate pair counts as one) appended as UTF-8. */
    bool unicode(std::string& out) {
        unsigned code;
        if (!hex4(code)) return false;
        if (code >= 0xD800 && code < 0xDC00) {
            unsigned low;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
        return true;
    }
    bool escape(std::string& out) {
        if (p_ == end_) return false;
        char c = *p_++;
        const char* from = "\"\\/bfnrt";
        const char* to = "\"\\/\b\f\n\r\t";
        if (c == 'u') return unicode(out);
        const char* at = std::strchr(from, c);
        if (!at || c == '\0') return false;
        out += to[at - from];
        return true;
    }
    bool readString(std::string& out) {
        if (!take('"')) return false;
        while (p_ < end_) {
            char c = *p_++;
            if (c == '"') return true;
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\')
                out += c;
            else if (!escape(out))
                return false;
        }
        return false;
    }

    const char* p_;
    const char* end_;
};

bool decodeList(const char* text, size_t bytes, std::vector<std::string>& items) {
    return text && ListReader(text, bytes).read(items);
}

/* A field's value when the rule has none stored. */
bool defaultValue(const SettingField& f, SettingValue& value) {
    switch (f.kind) {
        case SettingKind::kInt:
            value = f.byDefault.number;
            return true;
        case SettingKind::kBool:
            value = f.byDefault.number != 0;
            return true;
        case SettingKind::kString:
            value = std::string(f.byDefault.text);
            return true;
        case SettingKind::kStringList: {
            std::vector<std::string> items;
            if (!decodeList(f.byDefault.text, std::strlen(f.byDefault.text), items)) return false;
            value = std::move(items);
            return true;
        }
    }
    return false;
}

/* A stored value of the field from `column` of the current row. */
bool storedValue(const SettingField& f, sqlite3_stmt* s, int column, SettingValue& value) {
    switch (f.kind) {
        case SettingKind::kInt:
            value = static_cast<int64_t>(sqlite3_column_int64(s, column));
            return true;
        case SettingKind::kBool:
            value = sqlite3_column_int64(s, column) != 0;
            return true;
        case SettingKind::kString: {
            std::string text;
            ColumnText(s, column, text);
            value = std::move(text);
            return true;
        }
        case SettingKind::kStringList: {
            std::vector<std::string> items;
            const unsigned char* text = sqlite3_column_text(s, column);
            if (!decodeList(reinterpret_cast<const char*>(text),
                            static_cast<size_t>(sqlite3_column_bytes(s, column)),
                            items))
                return false;
            value = std::move(items);
            return true;
        }
    }
    return false;
}

bool bindValue(sqlite3_stmt* s, int param, const SettingValue& value) {
    switch (static_cast<SettingKind>(value.index())) {
        case SettingKind::kInt:
            return sqlite3_bind_int64(s, param, std::get<int64_t>(value)) == SQLITE_OK;
        case SettingKind::kBool:
            return sqlite3_bind_int(s, param, std::get<bool>(value) ? 1 : 0) == SQLITE_OK;
        case SettingKind::kString:
            return BindText(s, param, std::get<std::string>(value));
        case SettingKind::kStringList: {
            std::string json = encodeList(std::get<std::vector<std::string>>(value));
            return sqlite3_bind_text64(
                       s, param, json.data(), json.size(), SQLITE_TRANSIENT, SQLITE_UTF8) ==
                   SQLITE_OK;
        }
    }
    return false;
}

const SettingField* findField(const std::string& name) {
    for (const SettingField& f : SettingFields())
        if (name == f.name) return &f;
    return nullptr;
}

}  // namespace

bool SettingsFit(const RuleSettings& settings) {
    for (const auto& [name, value] : settings.values) {
        const SettingField* f = findField(name);
        if (!f || !SettingFits(*f, value)) return false;
    }
    return true;
}

bool BindSettings(sqlite3_stmt* s, const RuleSettings& settings) {
    int param = 2;
    for (const SettingField& f : SettingFields()) {
        auto given = settings.values.find(f.name);
        bool bound = given == settings.values.end() ? sqlite3_bind_null(s, param) == SQLITE_OK
                                                    : bindValue(s, param, given->second);
        if (!bound) return false;
        ++param;
    }
    return true;
}

bool ColumnSettings(sqlite3_stmt* s, RuleSettings& settings) {
    settings.values.clear();
    int column = 1;
    for (const SettingField& f : SettingFields()) {
        SettingValue value;
        bool read = sqlite3_column_type(s, column) == SQLITE_NULL
                        ? defaultValue(f, value)
                        : storedValue(f, s, column, value);
        if (!read) return false;
        settings.values.emplace(f.name, std::move(value));
        ++column;
    }
    return true;
}

}  // namespace qarn_store::impl

namespace qarn_store {

bool DefaultSettings(RuleSettings& settings) {
    try {
        settings.values.clear();
        for (const SettingField& f : SettingFields()) {
            SettingValue value;
            if (!impl::defaultValue(f, value)) return false;
            settings.values.emplace(f.name, std::move(value));
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool SettingFits(const SettingField& field, const SettingValue& value) {
    if (value.index() != static_cast<size_t>(field.kind)) return false;
    const SettingLimits& l = field.limits;
    switch (field.kind) {
        case SettingKind::kInt: {
            int64_t n = std::get<int64_t>(value);
            return n >= l.min && n <= l.max;
        }
        case SettingKind::kBool:
            return true;
        case SettingKind::kString:
            return impl::fitsBytes(std::get<std::string>(value), l.min, l.max);
        case SettingKind::kStringList:
            return impl::fitsList(std::get<std::vector<std::string>>(value), l);
    }
    return false;
}

}  // namespace qarn_store

namespace qarn_store {

namespace {

/* 64-bit FNV-1a, fed piece by piece; each piece goes with its length so
** that no two sequences of pieces feed the same bytes. */
class RevisionHash {
public:
    void add(const std::string& piece) {
        number(piece.size());
        for (unsigned char c : piece) byte(c);
    }
    void number(uint64_t n) {
        for (int i = 0; i < 8; ++i) byte(static_cast<unsigned char>(n >> (8 * i)));
    }
    std::string hex() const {
        static const char kHex[] = "0123456789abcdef";
        std::string out(16, '0');
        for (int i = 0; i < 16; ++i) out[15 - i] = kHex[(hash_ >> (4 * i)) & 15];
        return out;
    }

private:
    void byte(unsigned char c) {
        hash_ ^= c;
        hash_ *= 0x100000001b3ULL;
    }
    uint64_t hash_ = 0xcbf29ce484222325ULL;
};

}  // namespace

std::string SettingsRevision(const std::string& name, const RuleSettings& settings) {
    RevisionHash h;
    h.number(static_cast<uint64_t>(settings.ruleId));
    h.add(name);
    for (const auto& [field, value] : settings.values) {
        h.add(field);
        h.number(value.index());
        if (const auto* n = std::get_if<int64_t>(&value)) h.number(static_cast<uint64_t>(*n));
        if (const auto* b = std::get_if<bool>(&value)) h.number(*b ? 1 : 0);
        if (const auto* s = std::get_if<std::string>(&value)) h.add(*s);
        if (const auto* l = std::get_if<std::vector<std::string>>(&value)) {
            h.number(l->size());
            for (const std::string& item : *l) h.add(item);
        }
    }
    return h.hex();
}

}  // namespace qarn_store
