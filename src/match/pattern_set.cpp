#include "match/pattern_set.hpp"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <unistd.h>

#include "base/run_state.hpp"
#include "match/expr.hpp"
#include "match/gnu_parser.hpp"
#include "match/lowering.hpp"
#include "match/pattern.hpp"
#include "output/output.hpp"
#include "output/visible_text.hpp"

#if defined(SIFTA_FAST_MATCH)
#include <cerrno>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <hs.h>
#include <link.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "match/hyperscan_engine.hpp"
#endif

namespace sifta::match {

namespace {

struct BufferDeleter {
    void operator()(re_pattern_buffer *buffer) const noexcept
    {
        free_pattern(*buffer);
        delete buffer;
    }
};

// Hyperscan's \b and \B know the ASCII word bytes only, and the lowering
// assumes one byte per character: in any other locale re_search decides.
bool locale_fits(const Classes &classes)
{
    if (MB_CUR_MAX != 1) {
        return false;
    }
    ByteSet ascii_word;
    ascii_word.add_range('0', '9');
    ascii_word.add_range('A', 'Z');
    ascii_word.add_range('a', 'z');
    ascii_word.add('_');
    return classes.word == ascii_word;
}

} // namespace

#if defined(SIFTA_FAST_MATCH)

struct PatternSet::Database {
    std::unique_ptr<hs_database_t, DatabaseDeleter> database;
};

namespace {

constexpr unsigned base_flags = HS_FLAG_MULTILINE | HS_FLAG_SINGLEMATCH;

// One way of giving a pattern to Hyperscan, tried in the order the fast
// decider tries them: the lowering as it stands, then in prefilter mode,
// then without anchors, then without anchors in prefilter mode.
struct Candidate {
    std::string expression;
    unsigned flags = base_flags;
    bool exact = false;
};

struct Plan {
    PatternRoute route = PatternRoute::library;
    std::vector<Candidate> candidates; // for exact and confirm
    std::size_t tried = 0;             // the candidate in the database
    // The compiled text is a plain literal (see plain_literal): the
    // database takes its bytes as they are, and there are no candidates.
    bool literal = false;
};

// Whether a compiled text is made of ordinary bytes alone, none of which
// any syntax of the set reads as an operator, an anchor, a group, a list, an
// escape or a branch: such a text matches exactly where its bytes occur
// (under -i, with the ASCII letters in either case, which is what the
// library's folding table does and what Hyperscan's caseless mode does). It
// cannot fail to compile, match the empty string or need the library's
// answers, so it is neither compiled nor parsed; the database's literal
// compiler takes it.
bool plain_literal(std::string_view text)
{
    if (text.empty()) {
        return false;
    }
    for (const char c : text) {
        switch (c) {
        case '\\':
        case '.':
        case '[':
        case ']':
        case '*':
        case '+':
        case '?':
        case '^':
        case '$':
        case '(':
        case ')':
        case '|':
        case '{':
        case '}':
        case '\n':
            return false;
        default:
            break;
        }
    }
    return true;
}

// A plain literal written as a Hyperscan expression, for a database that
// also holds expressions: letters and digits as they are (a letter under -i
// as a list of its two cases), every other byte as \xHH.
std::string literal_expression(std::string_view text, bool ignore_case)
{
    constexpr char digits[] = "0123456789abcdef";
    std::string expression;
    expression.reserve(text.size() * 4);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool lower = byte >= 'a' && byte <= 'z';
        const bool upper = byte >= 'A' && byte <= 'Z';
        if (ignore_case && (lower || upper)) {
            const auto other = static_cast<char>(lower ? byte - 'a' + 'A' : byte - 'A' + 'a');
            expression += '[';
            expression += c;
            expression += other;
            expression += ']';
        } else if (lower || upper || (byte >= '0' && byte <= '9')) {
            expression += c;
        } else {
            expression += "\\x";
            expression += digits[byte >> 4];
            expression += digits[byte & 15];
        }
    }
    return expression;
}

// Whether an expression is made of bytes and classes only, which Hyperscan
// always takes; the others are checked one by one before the set is
// compiled, so that one refused pattern does not cost a compile of all.
bool plain_sequence(const std::string &expression)
{
    for (std::size_t at = 0; at < expression.size(); ++at) {
        const char c = expression[at];
        if (c == '\\') {
            if (at + 1 >= expression.size() || expression[at + 1] != 'x') {
                return false;
            }
            at += 3;
            continue;
        }
        if (c != '[' && c != ']' && c != '-') {
            return false;
        }
    }
    return true;
}

Plan plan_route(const std::optional<ParsedPattern> &parsed, bool ignore_case)
{
    Plan plan;
    if (!parsed) {
        return plan;
    }
    for (const bool drop_anchors : {false, true}) {
        const Lowered lowered = lower(*parsed, ignore_case, drop_anchors);
        if (lowered.tree.kind == Expr::Kind::fail) {
            // Nothing matches even the superset, so nothing matches at all.
            plan.route = plan.candidates.empty() ? PatternRoute::never : plan.route;
            break;
        }
        if (matches_empty_anywhere(lowered.tree)) {
            if (plan.candidates.empty()) {
                plan.route = lowered.exact ? PatternRoute::always : PatternRoute::library;
            }
            break;
        }
        Candidate candidate;
        candidate.expression = hyperscan_expression(lowered.tree);
        candidate.flags = base_flags | (may_match_empty(lowered.tree) ? HS_FLAG_ALLOWEMPTY : 0u);
        candidate.exact = lowered.exact;
        const bool same_as_before =
            !plan.candidates.empty() && plan.candidates.back().expression == candidate.expression;
        if (plain_sequence(candidate.expression)) {
            // Bytes and classes alone: prefilter mode would be the same, and
            // there are no anchors to drop.
            plan.candidates.push_back(std::move(candidate));
            break;
        }
        if (!same_as_before) {
            plan.candidates.push_back(candidate);
            candidate.flags |= HS_FLAG_PREFILTER;
            candidate.exact = false;
            plan.candidates.push_back(std::move(candidate));
        }
    }
    if (!plan.candidates.empty()) {
        plan.route = plan.candidates.front().exact ? PatternRoute::exact : PatternRoute::confirm;
    }
    return plan;
}

bool hyperscan_takes(const Candidate &candidate)
{
    hs_expr_info_t *info = nullptr;
    hs_compile_error_t *error = nullptr;
    if (hs_expression_info(candidate.expression.c_str(), candidate.flags, &info, &error) !=
        HS_SUCCESS) {
        hs_free_compile_error(error);
        return false;
    }
    std::free(info);
    return true;
}

// Moves a pattern on to its next candidate, or to re_search alone.
void demote(Plan &plan)
{
    ++plan.tried;
    if (plan.tried >= plan.candidates.size()) {
        plan.route = PatternRoute::library;
        plan.candidates.clear();
        return;
    }
    plan.route = plan.candidates[plan.tried].exact ? PatternRoute::exact : PatternRoute::confirm;
}

bool in_database(const Plan &plan)
{
    return plan.route == PatternRoute::exact || plan.route == PatternRoute::confirm;
}

// One database of every pattern that Hyperscan takes; a pattern that the
// set's compile refuses goes on to its next candidate and the set is
// compiled again. Null when no pattern is left for it. When every pattern
// in it is a plain literal, the literal compiler builds it, which skips
// Hyperscan's parser and takes the bytes as they are.
hs_database_t *compile_database(std::vector<Plan> &plans,
                                const std::vector<PatternSet::Pattern> &patterns, bool ignore_case)
{
    for (Plan &plan : plans) {
        while (in_database(plan) && !plan.literal &&
               !plain_sequence(plan.candidates[plan.tried].expression) &&
               !hyperscan_takes(plan.candidates[plan.tried])) {
            demote(plan);
        }
    }
    for (;;) {
        bool literals_only = true;
        std::size_t count = 0;
        for (const Plan &plan : plans) {
            if (in_database(plan)) {
                ++count;
                literals_only = literals_only && plan.literal;
            }
        }
        if (count == 0) {
            return nullptr;
        }
        std::vector<const char *> expressions;
        std::vector<std::size_t> lengths;
        std::vector<unsigned> flags;
        std::vector<unsigned> ids;
        expressions.reserve(count);
        lengths.reserve(count);
        flags.reserve(count);
        ids.reserve(count);
        // The literals' expressions when the database also holds others.
        std::vector<std::string> written;
        written.reserve(literals_only ? 0 : count);
        const unsigned literal_flags =
            literals_only ? HS_FLAG_SINGLEMATCH | (ignore_case ? HS_FLAG_CASELESS : 0u)
                          : base_flags;
        for (std::size_t index = 0; index < plans.size(); ++index) {
            const Plan &plan = plans[index];
            if (!in_database(plan)) {
                continue;
            }
            if (plan.literal && literals_only) {
                expressions.push_back(patterns[index].text.data());
                lengths.push_back(patterns[index].text.size());
                flags.push_back(literal_flags);
            } else if (plan.literal) {
                written.push_back(literal_expression(patterns[index].text, ignore_case));
                expressions.push_back(written.back().c_str());
                flags.push_back(literal_flags);
            } else {
                const Candidate &candidate = plan.candidates[plan.tried];
                expressions.push_back(candidate.expression.c_str());
                flags.push_back(candidate.flags);
            }
            ids.push_back(static_cast<unsigned>(index));
        }
        hs_database_t *database = nullptr;
        hs_compile_error_t *error = nullptr;
        const hs_error_t compiled =
            literals_only ? hs_compile_lit_multi(expressions.data(), flags.data(), ids.data(),
                                                 lengths.data(), static_cast<unsigned>(count),
                                                 HS_MODE_BLOCK, nullptr, &database, &error)
                          : hs_compile_multi(expressions.data(), flags.data(), ids.data(),
                                             static_cast<unsigned>(count), HS_MODE_BLOCK, nullptr,
                                             &database, &error);
        if (compiled == HS_SUCCESS) {
            return database;
        }
        const int refused = error != nullptr ? error->expression : -1;
        hs_free_compile_error(error);
        if (refused >= 0 && static_cast<std::size_t>(refused) < ids.size()) {
            demote(plans[ids[static_cast<std::size_t>(refused)]]);
        } else {
            // The set as a whole was refused: re_search decides everything.
            for (Plan &plan : plans) {
                if (in_database(plan)) {
                    plan.route = PatternRoute::library;
                }
            }
        }
    }
}

// ---- the compiled-database cache
//
// A file of the cache folder, named by the SHA-256 of its key, holds:
//   "sifta pattern cache\n" (20 bytes), the key's SHA-256 (32 bytes),
//   the number of patterns (8 bytes), the longest match (8 bytes), one byte
//   of route and answers per pattern, the serialised database's length
//   (8 bytes) and bytes, and the SHA-256 of everything before it.
// The key is everything the database and the routes depend on: this
// program (its build id), the Hyperscan version, the processor as
// Hyperscan sees it, the C library and the locale (the compiler's classes),
// the options and every pattern's compiled text.
//
// A file is used only when it is a regular file owned by this user and
// writable by no one else, its length fits what it says, its digest is the
// digest of its bytes, its key is this run's key, its pattern count and
// route bytes are sound, and Hyperscan takes its database (Hyperscan checks
// its own version, the processor and its checksum once more). Any other file
// is rebuilt and replaced, never read further.

constexpr std::string_view cache_magic = "sifta pattern cache\n";
// Far more than the database of a million patterns takes: a larger file is
// not read into memory at all.
constexpr std::uint64_t largest_cache_file = std::uint64_t{1} << 30;
constexpr std::size_t digest_size = 32;
using Digest = std::array<unsigned char, digest_size>;

class Sha256 {
public:
    Sha256() : context_(EVP_MD_CTX_new())
    {
        ok_ = context_ != nullptr && EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) == 1;
    }
    ~Sha256() { EVP_MD_CTX_free(context_); }
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void add(const void *bytes, std::size_t length)
    {
        ok_ = ok_ && EVP_DigestUpdate(context_, bytes, length) == 1;
    }
    void add(std::string_view text) { add(text.data(), text.size()); }
    void add_number(std::uint64_t value)
    {
        unsigned char bytes[8];
        for (int i = 0; i < 8; ++i) {
            bytes[i] = static_cast<unsigned char>(value >> (8 * i));
        }
        add(bytes, sizeof bytes);
    }
    std::optional<Digest> finish()
    {
        Digest digest{};
        unsigned length = 0;
        ok_ = ok_ && EVP_DigestFinal_ex(context_, digest.data(), &length) == 1 &&
              length == digest_size;
        if (!ok_) {
            return std::nullopt;
        }
        return digest;
    }

private:
    EVP_MD_CTX *context_;
    bool ok_ = false;
};

// The build id of the running program, when its linker wrote one: a cache
// written by another build of sifta (which may route patterns otherwise) is
// not used.
std::string program_build_id()
{
    std::string id;
    dl_iterate_phdr(
        [](dl_phdr_info *info, std::size_t, void *data) -> int {
            auto &found = *static_cast<std::string *>(data);
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr) &header = info->dlpi_phdr[i];
                if (header.p_type != PT_NOTE) {
                    continue;
                }
                const auto *note =
                    reinterpret_cast<const unsigned char *>(info->dlpi_addr + header.p_vaddr);
                std::size_t at = 0;
                while (at + sizeof(ElfW(Nhdr)) <= header.p_memsz) {
                    ElfW(Nhdr) nhdr;
                    std::memcpy(&nhdr, note + at, sizeof nhdr);
                    const std::size_t name_at = at + sizeof nhdr;
                    const std::size_t desc_at = name_at + ((nhdr.n_namesz + 3u) & ~3u);
                    const std::size_t next = desc_at + ((nhdr.n_descsz + 3u) & ~3u);
                    if (next > header.p_memsz) {
                        break;
                    }
                    if (nhdr.n_type == NT_GNU_BUILD_ID && nhdr.n_namesz == 4 &&
                        std::memcmp(note + name_at, "GNU", 4) == 0) {
                        found.assign(reinterpret_cast<const char *>(note + desc_at), nhdr.n_descsz);
                        return 1;
                    }
                    at = next;
                }
            }
            return 1; // the first object is the program itself
        },
        &id);
    return id;
}

std::optional<Digest> cache_key(const std::vector<PatternSet::Pattern> &patterns,
                                const PatternSetOptions &options)
{
    Sha256 key;
    key.add(cache_magic);
    key.add("program ");
    const std::string build_id = program_build_id();
    key.add_number(build_id.size());
    key.add(build_id);
    key.add(" hyperscan ");
    key.add(hs_version());
    hs_platform_info_t platform{};
    if (hs_populate_platform(&platform) != HS_SUCCESS) {
        return std::nullopt;
    }
    key.add(" cpu ");
    key.add_number(platform.tune);
    key.add_number(platform.cpu_features);
    key.add(" libc ");
    key.add(gnu_get_libc_version());
    key.add(" locale ");
    const char *locale = std::setlocale(LC_CTYPE, nullptr);
    key.add(locale != nullptr ? locale : "");
    key.add(" options ");
    key.add_number(options.ignore_case);
    key.add_number(options.word_mode);
    key.add_number(syntax_bits(options.syntax));
    key.add_number(options.syntax.hex_escapes);
    key.add(" patterns ");
    key.add_number(patterns.size());
    for (const PatternSet::Pattern &pattern : patterns) {
        key.add_number(pattern.text.size());
        key.add(pattern.text);
    }
    return key.finish();
}

std::string hex_name(const Digest &digest)
{
    constexpr char digits[] = "0123456789abcdef";
    std::string name;
    for (const unsigned char byte : digest) {
        name += digits[byte >> 4];
        name += digits[byte & 15];
    }
    return name + ".hsdb";
}

std::uint64_t read_number(const unsigned char *bytes)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = value << 8 | bytes[i];
    }
    return value;
}

void append_number(std::string &out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i) {
        out += static_cast<char>(value >> (8 * i));
    }
}

// The byte kept per pattern: its route and the library's two answers.
constexpr unsigned route_bits = 7;
constexpr unsigned empty_payload_bit = 8;
constexpr unsigned final_newline_bit = 16;
constexpr unsigned can_match_empty_bit = 32;
constexpr unsigned last_route = static_cast<unsigned>(PatternRoute::library);

enum class CacheRead { absent, rejected, hit };

struct CachedSet {
    std::vector<unsigned char> pattern_bytes;
    std::int64_t longest_match = -1;
    hs_database_t *database = nullptr;
};

CacheRead read_cache(const std::string &path, const Digest &key, std::size_t patterns,
                     CachedSet &cached)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return errno == ENOENT ? CacheRead::absent : CacheRead::rejected;
    }
    struct stat status {};
    std::vector<unsigned char> file;
    bool sound = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
                 (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    const std::size_t fixed = cache_magic.size() + digest_size + 8 + 8 + 8 + digest_size;
    sound = sound && status.st_size >= 0 && static_cast<std::uint64_t>(status.st_size) >= fixed &&
            static_cast<std::uint64_t>(status.st_size) - fixed >= patterns &&
            static_cast<std::uint64_t>(status.st_size) <= largest_cache_file;
    if (sound) {
        file.resize(static_cast<std::size_t>(status.st_size));
        std::size_t done = 0;
        while (done < file.size()) {
            const ssize_t got = read(fd, file.data() + done, file.size() - done);
            if (got <= 0) {
                break;
            }
            done += static_cast<std::size_t>(got);
        }
        sound = done == file.size();
    }
    close(fd);
    if (!sound) {
        return CacheRead::rejected;
    }
    const std::size_t body = file.size() - digest_size;
    Sha256 whole;
    whole.add(file.data(), body);
    const std::optional<Digest> digest = whole.finish();
    if (!digest || std::memcmp(digest->data(), file.data() + body, digest_size) != 0 ||
        std::memcmp(file.data(), cache_magic.data(), cache_magic.size()) != 0 ||
        std::memcmp(file.data() + cache_magic.size(), key.data(), digest_size) != 0) {
        return CacheRead::rejected;
    }
    std::size_t at = cache_magic.size() + digest_size;
    if (read_number(file.data() + at) != patterns) {
        return CacheRead::rejected;
    }
    at += 8;
    cached.longest_match = static_cast<std::int64_t>(read_number(file.data() + at));
    at += 8;
    cached.pattern_bytes.assign(file.data() + at, file.data() + at + patterns);
    at += patterns;
    bool any_in_database = false;
    for (const unsigned char byte : cached.pattern_bytes) {
        const unsigned route = byte & route_bits;
        if (route > last_route ||
            (byte & ~(route_bits | empty_payload_bit | final_newline_bit | can_match_empty_bit))) {
            return CacheRead::rejected;
        }
        any_in_database = any_in_database || route == static_cast<unsigned>(PatternRoute::exact) ||
                          route == static_cast<unsigned>(PatternRoute::confirm);
    }
    const std::uint64_t database_length = read_number(file.data() + at);
    at += 8;
    if (database_length != body - at || (database_length != 0) != any_in_database) {
        return CacheRead::rejected;
    }
    if (database_length != 0 &&
        hs_deserialize_database(reinterpret_cast<const char *>(file.data() + at),
                                static_cast<std::size_t>(database_length),
                                &cached.database) != HS_SUCCESS) {
        return CacheRead::rejected;
    }
    return CacheRead::hit;
}

bool write_cache(const std::string &folder, const std::string &path, const Digest &key,
                 const std::vector<unsigned char> &pattern_bytes, std::int64_t longest_match,
                 const hs_database_t *database)
{
    std::string bytes(cache_magic);
    bytes.append(reinterpret_cast<const char *>(key.data()), key.size());
    append_number(bytes, pattern_bytes.size());
    append_number(bytes, static_cast<std::uint64_t>(longest_match));
    bytes.append(reinterpret_cast<const char *>(pattern_bytes.data()), pattern_bytes.size());
    char *serialised = nullptr;
    std::size_t serialised_length = 0;
    if (database != nullptr &&
        hs_serialize_database(database, &serialised, &serialised_length) != HS_SUCCESS) {
        return false;
    }
    append_number(bytes, serialised_length);
    bytes.append(serialised != nullptr ? serialised : "", serialised_length);
    std::free(serialised);
    Sha256 whole;
    whole.add(bytes);
    const std::optional<Digest> digest = whole.finish();
    if (!digest) {
        return false;
    }
    bytes.append(reinterpret_cast<const char *>(digest->data()), digest->size());

    // A folder that is not there yet is made for this user alone; the file
    // is written beside its final name and renamed, so that a reader sees
    // the old file or the whole new one.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    std::string temporary = folder + "/.sifta-cache-XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0) {
            break;
        }
        done += static_cast<std::size_t>(put);
    }
    const bool written = close(fd) == 0 && done == bytes.size();
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

// ---- keeping the cache folder bounded
//
// After a run writes a file, the folder is pruned: of the cache's files,
// the newest `kept_cache_files` by last use stay (the later of a file's
// modification time, set when it is written, and its access time, which a
// hit sets), older ones go, and so does any not used for
// `cache_file_lifetime`; a temporary file that a run left behind when it
// died goes after `temporary_lifetime`. Only this user's regular files are
// removed whose names have the cache's form and, for the cache's files,
// whose first bytes are the cache's magic; an entry is never followed (a
// symbolic link of such a name stays, and so does what it points at).

constexpr std::size_t kept_cache_files = 16;
constexpr std::time_t cache_file_lifetime = 30 * 24 * 3600;
constexpr std::time_t temporary_lifetime = 24 * 3600;
constexpr std::string_view cache_suffix = ".hsdb";
constexpr std::string_view temporary_prefix = ".sifta-cache-";

bool cache_file_name(std::string_view name)
{
    if (name.size() != 2 * digest_size + cache_suffix.size() || !name.ends_with(cache_suffix)) {
        return false;
    }
    return std::all_of(name.begin(), name.end() - cache_suffix.size(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool temporary_file_name(std::string_view name)
{
    return name.size() == temporary_prefix.size() + 6 && name.starts_with(temporary_prefix);
}

// Whether the entry `name` of the folder is a regular file of this user,
// with its status; never follows a link.
bool own_regular_file(int folder, const char *name, struct stat &status)
{
    return fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode) &&
           status.st_uid == geteuid();
}

// Whether the regular file `name` of the folder begins with the magic.
bool begins_with_magic(int folder, const char *name)
{
    // Without touching its access time, which is its last use.
    const int fd = openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOATIME);
    if (fd < 0) {
        return false;
    }
    char head[cache_magic.size()];
    const ssize_t got = read(fd, head, sizeof head);
    close(fd);
    return got == static_cast<ssize_t>(sizeof head) &&
           std::string_view(head, sizeof head) == cache_magic;
}

void prune_cache(const std::string &folder, std::string_view kept_name)
{
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    DIR *listing = fdopendir(fd);
    if (listing == nullptr) {
        close(fd);
        return;
    }
    const int at = dirfd(listing);
    const std::time_t now = std::time(nullptr);
    struct Used {
        std::string name;
        struct timespec time;
    };
    std::vector<Used> files;
    while (const dirent *entry = readdir(listing)) {
        const std::string_view name = entry->d_name;
        const bool temporary = temporary_file_name(name);
        struct stat status {};
        if ((!temporary && (!cache_file_name(name) || name == kept_name)) ||
            !own_regular_file(at, entry->d_name, status)) {
            continue;
        }
        const bool accessed_later = status.st_atim.tv_sec != status.st_mtim.tv_sec
                                        ? status.st_atim.tv_sec > status.st_mtim.tv_sec
                                        : status.st_atim.tv_nsec > status.st_mtim.tv_nsec;
        const struct timespec used = accessed_later ? status.st_atim : status.st_mtim;
        const std::time_t age = now - used.tv_sec;
        if (temporary) {
            if (age > temporary_lifetime) {
                unlinkat(at, entry->d_name, 0);
            }
            continue;
        }
        if (!begins_with_magic(at, entry->d_name)) {
            continue;
        }
        if (age > cache_file_lifetime) {
            unlinkat(at, entry->d_name, 0);
            continue;
        }
        files.push_back({std::string(name), used});
    }
    // The file just written is one of those kept.
    if (files.size() >= kept_cache_files) {
        std::sort(files.begin(), files.end(), [](const Used &a, const Used &b) {
            return a.time.tv_sec != b.time.tv_sec ? a.time.tv_sec > b.time.tv_sec
                                                  : a.time.tv_nsec > b.time.tv_nsec;
        });
        for (std::size_t index = kept_cache_files - 1; index < files.size(); ++index) {
            unlinkat(at, files[index].name.c_str(), 0);
        }
    }
    closedir(listing);
}

} // namespace

#else

struct PatternSet::Database {};

#endif

bool add_pattern_file(PatternList &list, const char *path, std::string &reason)
{
    const bool standard_input = std::string_view(path) == "-";
    const int fd = standard_input ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    std::string bytes;
    int failure = fd < 0 ? errno : 0;
    if (fd >= 0) {
        char buffer[65536];
        for (;;) {
            const ssize_t got = read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                failure = errno;
                break;
            }
            if (got == 0) {
                break;
            }
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        if (!standard_input) {
            close(fd);
        }
    }
    if (failure != 0) {
        reason = std::strerror(failure);
        return false;
    }
    const std::string_view given = standard_input ? standard_input_name : std::string_view(path);
    if (std::find(list.files.begin(), list.files.end(), given) == list.files.end()) {
        list.files.emplace_back(given);
    }
    const std::string_view name = list.names.emplace_back(given);
    std::size_t line = 0;
    for (std::size_t from = 0; from < bytes.size();) {
        const std::size_t end = bytes.find('\n', from);
        const std::size_t stop = end == std::string::npos ? bytes.size() : end;
        list.texts.push_back(bytes.substr(from, stop - from));
        list.origins.push_back({name, ++line});
        from = stop + 1;
    }
    return true;
}

void add_pattern(PatternList &list, std::string_view text)
{
    list.texts.emplace_back(text);
    list.origins.push_back({std::string_view(), ++list.regexps});
}

PatternSet::~PatternSet() = default;

std::shared_ptr<const PatternSet> PatternSet::build(std::span<const std::string> texts,
                                                    const PatternSetOptions &options,
                                                    [[maybe_unused]] std::string_view cache_folder,
                                                    Error &error)
{
    std::shared_ptr<PatternSet> set(new PatternSet);
    set->options_ = options;
    set->patterns_.resize(texts.size());
    // Every text is prepared as a lone pattern is; the compiled texts are the
    // key of the cache, so a cached set skips only what comes after.
    for (std::size_t index = 0; index < texts.size(); ++index) {
        PatternText prepared = build_pattern_text(texts[index], options.ignore_case,
                                                  options.word_mode, options.syntax);
        if (prepared.error != nullptr) {
            // A pattern before it that does not compile is the first to fail.
            for (std::size_t before = 0; before < index; ++before) {
                re_pattern_buffer buffer = {};
                const CompileResult compiled = compile_pattern(buffer, set->patterns_[before].text,
                                                               options.ignore_case, options.syntax);
                free_pattern(buffer);
                if (compiled.error != nullptr) {
                    error = {before, compiled.error};
                    return nullptr;
                }
            }
            error = {index, prepared.error};
            return nullptr;
        }
        set->patterns_[index].text = std::move(prepared.text);
    }
#if defined(SIFTA_FAST_MATCH)
    std::optional<Digest> key;
    std::string path;
    if (!cache_folder.empty()) {
        key = cache_key(set->patterns_, options);
        set->cache_outcome_ = CacheOutcome::unwritable;
        if (key) {
            path = std::string(cache_folder) + "/" + hex_name(*key);
            CachedSet cached;
            switch (read_cache(path, *key, texts.size(), cached)) {
            case CacheRead::hit:
                set->cache_outcome_ = CacheOutcome::hit;
                break;
            case CacheRead::rejected:
                set->cache_outcome_ = CacheOutcome::rejected;
                break;
            case CacheRead::absent:
                set->cache_outcome_ = CacheOutcome::written;
                break;
            }
            if (set->cache_outcome_ == CacheOutcome::hit) {
                // Marked used, for the pruning of the folder: its access
                // time is set (its contents and modification time stay).
                const struct timespec used[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
                utimensat(AT_FDCWD, path.c_str(), used, AT_SYMLINK_NOFOLLOW);
                for (std::size_t index = 0; index < texts.size(); ++index) {
                    Pattern &pattern = set->patterns_[index];
                    const unsigned char byte = cached.pattern_bytes[index];
                    pattern.route = static_cast<PatternRoute>(byte & route_bits);
                    pattern.matches_empty_payload = (byte & empty_payload_bit) != 0;
                    pattern.matches_after_final_newline = (byte & final_newline_bit) != 0;
                    pattern.can_match_empty = (byte & can_match_empty_bit) != 0;
                }
                set->longest_match_ = cached.longest_match;
                if (cached.database != nullptr) {
                    set->database_ = std::make_unique<Database>();
                    set->database_->database.reset(cached.database);
                }
            }
        }
    }
    const bool from_cache = set->cache_outcome_ == CacheOutcome::hit;
#else
    const bool from_cache = false;
#endif

    if (!from_cache) {
        const Classes classes = make_classes();
        const bool fits = locale_fits(classes);
#if defined(SIFTA_FAST_MATCH)
        std::vector<Plan> plans(texts.size());
#endif
        bool bounded = true;
        std::size_t longest = 0;
        for (std::size_t index = 0; index < texts.size(); ++index) {
            Pattern &pattern = set->patterns_[index];
#if defined(SIFTA_FAST_MATCH)
            if (fits && plain_literal(pattern.text)) {
                // Its answers are all no, and its longest match is itself.
                longest = std::max(longest, pattern.text.size());
                plans[index].route = PatternRoute::exact;
                plans[index].literal = true;
                continue;
            }
#endif
            // Checked by the library's compiler, and asked its two answers.
            re_pattern_buffer buffer = {};
            const CompileResult compiled =
                compile_pattern(buffer, pattern.text, options.ignore_case, options.syntax);
            if (compiled.error != nullptr || compiled.fastmap_failed) {
                free_pattern(buffer);
                error = {index,
                         compiled.error != nullptr ? compiled.error : "fastmap compile failed"};
                return nullptr;
            }
            const LibraryAnswers answers = ask_library(buffer);
            pattern.can_match_empty = buffer.can_be_null != 0;
            free_pattern(buffer);
            pattern.matches_empty_payload = answers.empty_payload;
            pattern.matches_after_final_newline = answers.after_final_newline;

            std::optional<ParsedPattern> parsed;
            if (MB_CUR_MAX == 1) {
                parsed = parse_pattern(pattern.text, options.ignore_case, classes, options.syntax);
            }
            const std::optional<std::size_t> width =
                parsed ? ::sifta::match::longest_match(parsed->tree) : std::nullopt;
            bounded = bounded && width.has_value();
            longest = std::max(longest, width.value_or(0));
#if defined(SIFTA_FAST_MATCH)
            if (fits) {
                plans[index] = plan_route(parsed, options.ignore_case);
            }
#else
            (void)fits;
#endif
        }
        set->longest_match_ = bounded ? static_cast<std::int64_t>(longest) : -1;
#if defined(SIFTA_FAST_MATCH)
        hs_database_t *database = compile_database(plans, set->patterns_, options.ignore_case);
        if (database != nullptr) {
            set->database_ = std::make_unique<Database>();
            set->database_->database.reset(database);
        }
        for (std::size_t index = 0; index < texts.size(); ++index) {
            set->patterns_[index].route = plans[index].route;
        }
        if (key) {
            std::vector<unsigned char> pattern_bytes;
            pattern_bytes.reserve(texts.size());
            for (const Pattern &pattern : set->patterns_) {
                pattern_bytes.push_back(static_cast<unsigned char>(
                    static_cast<unsigned>(pattern.route) |
                    (pattern.matches_empty_payload ? empty_payload_bit : 0u) |
                    (pattern.matches_after_final_newline ? final_newline_bit : 0u) |
                    (pattern.can_match_empty ? can_match_empty_bit : 0u)));
            }
            if (!write_cache(std::string(cache_folder), path, *key, pattern_bytes,
                             set->longest_match_, database)) {
                set->cache_outcome_ = CacheOutcome::unwritable;
            } else {
                prune_cache(std::string(cache_folder), hex_name(*key));
            }
        }
#endif
    }

    set->scan_decides_ = set->database_ != nullptr;
    for (std::size_t index = 0; index < set->patterns_.size(); ++index) {
        const Pattern &pattern = set->patterns_[index];
        const auto id = static_cast<std::uint32_t>(index);
        set->scan_decides_ =
            set->scan_decides_ && !pattern.matches_after_final_newline &&
            (pattern.route == PatternRoute::exact || pattern.route == PatternRoute::never);
        if (pattern.route == PatternRoute::library) {
            set->library_patterns_.push_back(id);
        } else if (pattern.route == PatternRoute::always) {
            set->always_patterns_.push_back(id);
        }
        if (pattern.matches_empty_payload) {
            set->empty_payload_patterns_.push_back(id);
        }
        if (pattern.matches_after_final_newline) {
            set->final_newline_patterns_.push_back(id);
        }
        set->may_match_empty_ = set->may_match_empty_ || pattern.can_match_empty;
    }
    return set;
}

// ---- searching

struct PatternSetMatcher::Scratch {
#if defined(SIFTA_FAST_MATCH)
    std::unique_ptr<hs_scratch_t, ScratchDeleter> hyperscan;
#endif
    std::vector<MatchSpan> one_pattern;
    re_registers registers = {};
    bool registers_ready = false;

    ~Scratch()
    {
        std::free(registers.start);
        std::free(registers.end);
    }
};

PatternSetMatcher::PatternSetMatcher(std::shared_ptr<const PatternSet> set)
    : set_(std::move(set)), scratch_(std::make_unique<Scratch>()), compiled_(set_->size())
{
    // The scan's callback only appends, and must not allocate.
    fired_.reserve(set_->size());
#if defined(SIFTA_FAST_MATCH)
    if (set_->database_) {
        hs_scratch_t *scratch = nullptr;
        if (hs_alloc_scratch(set_->database_->database.get(), &scratch) == HS_SUCCESS) {
            scratch_->hyperscan.reset(scratch);
        }
    }
#endif
}

PatternSetMatcher::~PatternSetMatcher()
{
    for (std::unique_ptr<re_pattern_buffer> &buffer : compiled_) {
        if (buffer) {
            BufferDeleter()(buffer.release());
        }
    }
}

re_pattern_buffer &PatternSetMatcher::compiled(std::uint32_t index)
{
    std::unique_ptr<re_pattern_buffer> &buffer = compiled_[index];
    if (!buffer) {
        buffer = std::make_unique<re_pattern_buffer>();
        *buffer = {};
        // The set compiled the same text under the same options once: only
        // running out of memory can fail here, and then the fastmap is
        // missing, which re_search does without.
        compile_pattern(*buffer, set_->patterns_[index].text, set_->options_.ignore_case,
                        set_->options_.syntax);
    }
    return *buffer;
}

namespace {

#if defined(SIFTA_FAST_MATCH)
struct ScanContext {
    const std::vector<PatternSet::Pattern> *patterns;
    std::vector<std::uint32_t> *fired;
    bool stop_at_exact;
    bool stopped;
};

// The scan of a set that the scan alone decides: the first report ends it.
int on_any(unsigned int, unsigned long long, unsigned long long, unsigned int,
           void *context) noexcept
{
    *static_cast<bool *>(context) = true;
    return 1;
}

int on_fired(unsigned int id, unsigned long long, unsigned long long, unsigned int,
             void *context) noexcept
{
    auto &scan = *static_cast<ScanContext *>(context);
    if (scan.stop_at_exact && (*scan.patterns)[id].route == PatternRoute::exact) {
        scan.stopped = true;
        return 1;
    }
    scan.fired->push_back(id);
    return 0;
}
#endif

} // namespace

PatternSetMatcher::Scan PatternSetMatcher::scan([[maybe_unused]] const std::uint8_t *payload,
                                                [[maybe_unused]] std::size_t length,
                                                [[maybe_unused]] bool stop_at_exact)
{
    fired_.clear();
#if defined(SIFTA_FAST_MATCH)
    if (!set_->database_) {
        return Scan::complete;
    }
    if (!scratch_->hyperscan) {
        return Scan::failed;
    }
    ScanContext context{&set_->patterns_, &fired_, stop_at_exact, false};
    const hs_error_t result = hs_scan(
        set_->database_->database.get(), reinterpret_cast<const char *>(payload),
        static_cast<unsigned int>(length), 0, scratch_->hyperscan.get(), on_fired, &context);
    if (context.stopped) {
        return Scan::stopped;
    }
    return result == HS_SUCCESS ? Scan::complete : Scan::failed;
#else
    return Scan::complete;
#endif
}

PatternSetMatcher::Result PatternSetMatcher::decide(const std::uint8_t *payload,
                                                    std::int32_t length,
                                                    std::vector<std::uint32_t> *matched)
{
    if (matched != nullptr) {
        matched->clear();
    }
    if (length < 0) {
        return Result::no_match;
    }
    bool any = false;
    // Adds a pattern that matches; true when the search may stop here.
    auto found = [&](std::uint32_t index) {
        any = true;
        if (matched == nullptr) {
            return true;
        }
        matched->push_back(index);
        return false;
    };
    const PatternSet &set = *set_;
#if defined(SIFTA_FAST_MATCH)
    if (matched == nullptr && length > 0 && set.scan_decides_ && scratch_->hyperscan) {
        bool reported = false;
        const hs_error_t result = hs_scan(
            set.database_->database.get(), reinterpret_cast<const char *>(payload),
            static_cast<unsigned int>(length), 0, scratch_->hyperscan.get(), on_any, &reported);
        if (result == HS_SUCCESS || result == HS_SCAN_TERMINATED) {
            return reported ? Result::match : Result::no_match;
        }
        // Hyperscan could not tell: the search below answers.
    }
#endif
    if (length == 0) {
        for (const std::uint32_t index : set.empty_payload_patterns_) {
            if (found(index)) {
                return Result::match;
            }
        }
        return any ? Result::match : Result::no_match;
    }
    for (const std::uint32_t index : set.always_patterns_) {
        if (found(index)) {
            return Result::match;
        }
    }
    // The last byte is read only when a pattern needs it: it is usually
    // on a cache line of its own that the scan would reach last, and
    // reading it first costs a miss per payload.
    if (!set.final_newline_patterns_.empty() && payload[length - 1] == '\n') {
        // A match there needs nothing but the newline before it.
        for (const std::uint32_t index : set.final_newline_patterns_) {
            if (found(index)) {
                return Result::match;
            }
        }
    }
    auto confirm = [&](std::uint32_t index) {
        return search_payload(compiled(index), payload, length);
    };
    const Scan scanned = scan(payload, static_cast<std::size_t>(length), matched == nullptr);
    if (scanned == Scan::stopped) {
        return Result::match;
    }
    if (scanned == Scan::failed) {
        // Hyperscan could not tell: the library decides every pattern.
        for (std::uint32_t index = 0; index < set.size(); ++index) {
            const PatternRoute route = set.patterns_[index].route;
            if (route == PatternRoute::exact || route == PatternRoute::confirm) {
                fired_.push_back(index);
            }
        }
    }
    for (const std::uint32_t index : fired_) {
        if (set.patterns_[index].route == PatternRoute::exact && scanned != Scan::failed) {
            if (found(index)) {
                return Result::match;
            }
            continue;
        }
        const int result = confirm(index);
        if (result == -2) {
            return Result::failed;
        }
        if (result >= 0 && found(index)) {
            return Result::match;
        }
    }
    for (const std::uint32_t index : set.library_patterns_) {
        const int result = confirm(index);
        if (result == -2) {
            return Result::failed;
        }
        if (result >= 0 && found(index)) {
            return Result::match;
        }
    }
    if (matched != nullptr) {
        std::sort(matched->begin(), matched->end());
        matched->erase(std::unique(matched->begin(), matched->end()), matched->end());
    }
    return any ? Result::match : Result::no_match;
}

bool PatternSetMatcher::spans(const std::uint8_t *payload, std::int32_t length,
                              std::span<const std::uint32_t> matched,
                              std::vector<PatternSpan> &spans)
{
    spans.clear();
    // Under -w the match includes the bytes around the word; the word is
    // the wrapper's second group.
    const std::size_t group = set_->options_.word_mode ? 2 : 0;
    for (const std::uint32_t index : matched) {
        find_match_spans(compiled(index), payload, length, group, scratch_->one_pattern);
        for (const MatchSpan &span : scratch_->one_pattern) {
            spans.push_back({span.start, span.end, index});
        }
    }
    // Each pattern's spans are in order already, and the patterns come in
    // order of index: a stable sort by start gives start, then index.
    std::stable_sort(spans.begin(), spans.end(),
                     [](const PatternSpan &a, const PatternSpan &b) { return a.start < b.start; });
    return true;
}

int PatternSetMatcher::next_match(std::uint32_t index, const std::uint8_t *text,
                                  std::int32_t length, std::int32_t start, PatternSpan &whole,
                                  PatternSpan &shown)
{
    if (start < 0 || length < 0 || start > length) {
        return 0;
    }
    re_pattern_buffer &buffer = compiled(index);
    re_registers &registers = scratch_->registers;
    buffer.regs_allocated = scratch_->registers_ready ? REGS_REALLOCATE : REGS_UNALLOCATED;
    const int result = re_search(&buffer, reinterpret_cast<const char *>(text), length, start,
                                 length - start, &registers);
    if (buffer.regs_allocated == REGS_REALLOCATE) {
        scratch_->registers_ready = true;
    }
    // The registers are ours: the buffer must not keep them.
    buffer.regs_allocated = REGS_UNALLOCATED;
    if (result == -2) {
        return -2;
    }
    const std::size_t group = set_->options_.word_mode ? 2 : 0;
    if (result < 0 || group >= registers.num_regs || registers.start[group] < 0) {
        return 0;
    }
    whole = {static_cast<std::size_t>(registers.start[0]),
             static_cast<std::size_t>(registers.end[0]), index};
    shown = {static_cast<std::size_t>(registers.start[group]),
             static_cast<std::size_t>(registers.end[group]), index};
    return 1;
}

bool PatternSetMatcher::candidates(const std::uint8_t *text, std::int32_t length, std::int32_t from,
                                   std::vector<std::uint32_t> &candidates)
{
    candidates.clear();
    const PatternSet &set = *set_;
    if (from < 0 || length < 0 || from > length) {
        return true;
    }
    const std::size_t rest = static_cast<std::size_t>(length - from);
    const Scan scanned = rest == 0 ? Scan::complete : scan(text + from, rest, false);
    if (scanned == Scan::failed) {
        for (std::uint32_t index = 0; index < set.size(); ++index) {
            candidates.push_back(index);
        }
        return true;
    }
    if (rest != 0) {
        candidates.insert(candidates.end(), fired_.begin(), fired_.end());
        candidates.insert(candidates.end(), set.always_patterns_.begin(),
                          set.always_patterns_.end());
        if (!set.final_newline_patterns_.empty() && text[length - 1] == '\n') {
            candidates.insert(candidates.end(), set.final_newline_patterns_.begin(),
                              set.final_newline_patterns_.end());
        }
    } else {
        candidates.insert(candidates.end(), set.empty_payload_patterns_.begin(),
                          set.empty_payload_patterns_.end());
    }
    candidates.insert(candidates.end(), set.library_patterns_.begin(), set.library_patterns_.end());
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return true;
}

PatternSetSearch::PatternSetSearch(std::shared_ptr<const PatternSet> set, bool name_every_pattern)
    : matcher_(std::move(set)), name_every_pattern_(name_every_pattern)
{
}

namespace {

SearchResult search_result(PatternSetMatcher::Result result)
{
    switch (result) {
    case PatternSetMatcher::Result::match:
        return SearchResult::match;
    case PatternSetMatcher::Result::no_match:
        return SearchResult::no_match;
    case PatternSetMatcher::Result::failed:
        break;
    }
    return SearchResult::failed;
}

} // namespace

SearchResult PatternSetSearch::matches(const std::uint8_t *payload, std::int32_t length)
{
    named_.clear();
    return search_result(matcher_.decide(payload, length, name_every_pattern_ ? &named_ : nullptr));
}

SearchResult PatternSetSearch::find_spans(const std::uint8_t *payload, std::int32_t length,
                                          std::vector<MatchSpan> &spans)
{
    spans.clear();
    const PatternSetMatcher::Result result = matcher_.decide(payload, length, &named_);
    if (result != PatternSetMatcher::Result::match) {
        return search_result(result);
    }
    matcher_.spans(payload, length, named_, spans_);
    for (const PatternSpan &span : spans_) {
        spans.push_back({span.start, span.end, span.pattern + 1});
    }
    return SearchResult::match;
}

SearchResult PatternSetSearch::next_match(const std::uint8_t *text, std::int32_t length,
                                          std::int32_t start, StreamMatch &found)
{
    if (start < 0 || length < 0 || start > length) {
        return SearchResult::no_match;
    }
    // A match from `start` on, with its context, is also a match of the
    // text from the byte before `start`, read as a text of its own (whose
    // start and end only add matches): the patterns the database finds
    // nowhere there cannot match.
    matcher_.candidates(text, length, start > 0 ? start - 1 : 0, candidates_);
    bool any = false;
    for (const std::uint32_t index : candidates_) {
        PatternSpan whole;
        PatternSpan shown;
        const int result = matcher_.next_match(index, text, length, start, whole, shown);
        if (result == -2) {
            return SearchResult::failed;
        }
        // The first to start wins; the candidates come in order of index.
        if (result == 1 && (!any || whole.start < found.whole.start)) {
            any = true;
            found.whole = {whole.start, whole.end, index + 1};
            found.shown = {shown.start, shown.end, index + 1};
        }
    }
    return any ? SearchResult::match : SearchResult::no_match;
}

std::int32_t PatternSetSearch::next_possible_start(const std::uint8_t *, std::int32_t,
                                                   std::int32_t start) const
{
    // Among many patterns nearly every byte may begin one.
    return start;
}

std::int64_t PatternSetSearch::longest_match() const
{
    return matcher_.set().longest_match();
}

bool PatternSetSearch::may_match_empty() const
{
    return matcher_.set().may_match_empty();
}

} // namespace sifta::match

namespace {

// The banner's text for a set: its one pattern as compiled (as written
// under --bytes, whose compiled text holds raw bytes), or the number of
// patterns and where they came from.
std::string pattern_set_summary(const sifta::match::PatternList &list,
                                const sifta::match::PatternSet &set, bool byte_pattern)
{
    if (set.size() == 1) {
        return byte_pattern ? list.texts[0] : set.compiled_text(0);
    }
    std::string summary = std::to_string(set.size()) + " patterns (";
    for (std::size_t at = 0; at < list.files.size(); ++at) {
        summary += (at == 0 ? "" : ", ") + list.files[at];
    }
    if (list.regexps != 0) {
        summary += list.files.empty() ? "--regexp" : ", --regexp";
    }
    return summary + ")";
}

} // namespace

RunPattern prepare_run_pattern_set(const RunSettings &run, std::vector<std::uint64_t> *tallies)
{
    RunPattern result;
    sifta::match::PatternList list;
    for (const RunSettings::PatternSource &source : run.pattern_sources) {
        if (!source.is_file) {
            sifta::match::add_pattern(list, source.text);
            continue;
        }
        std::string reason;
        if (!sifta::match::add_pattern_file(list, source.text, reason)) {
            const std::string_view name = std::strcmp(source.text, "-") == 0
                                              ? sifta::match::standard_input_name
                                              : std::string_view(source.text);
            std::fprintf(stderr, "sifta: %s: %s\n", visible_text(name).c_str(), reason.c_str());
            result.failed = true;
            return result;
        }
    }
    sifta::match::PatternSetOptions options;
    options.ignore_case = run.ignore_case;
    options.word_mode = run.word_mode;
    options.syntax = pattern_syntax_for(run);
    sifta::match::PatternSet::Error error;
    const std::shared_ptr<const sifta::match::PatternSet> set = sifta::match::PatternSet::build(
        list.texts, options, run.pattern_cache != nullptr ? run.pattern_cache : "", error);
    if (!set) {
        const sifta::match::PatternOrigin &origin = list.origins[error.index];
        if (origin.file.empty()) {
            std::fprintf(stderr, "sifta: --regexp %zu: regex compile: %s\n", origin.line,
                         error.reason.c_str());
        } else {
            std::fprintf(stderr, "sifta: %s:%zu: regex compile: %s\n",
                         visible_text(origin.file).c_str(), origin.line, error.reason.c_str());
        }
        result.failed = true;
        return result;
    }
    // The per-pattern counts are for --stats and the end of --json; without
    // them a payload's search stops at its first pattern.
    const bool counted = run.statistics || run.json;
    if (counted && tallies != nullptr) {
        tallies->assign(set->size(), 0);
    }
    result.matcher = std::make_unique<sifta::match::PatternSetSearch>(set, counted);
    std::vector<PatternEntry> entries;
    entries.reserve(set->size());
    for (std::size_t index = 0; index < set->size(); ++index) {
        // The compiled text of --bytes holds raw bytes: the text as written.
        entries.push_back({run.byte_pattern ? std::string_view(list.texts[index])
                                            : std::string_view(set->compiled_text(index)),
                           list.origins[index].file, list.origins[index].line});
    }
    run_printer().pattern_set_banner(pattern_set_summary(list, *set, run.byte_pattern), entries,
                                     run.invert);
    return result;
}
