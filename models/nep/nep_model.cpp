#include "models/nep/nep_model.h"

#include <fcntl.h>
#include <locale.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "runtime/fork_safe_mutex.h"

namespace orbelix {

const char* const nep_element_symbols[94] = {
    "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si", "P",  "S",
    "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge",
    "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd",
    "In", "Sn", "Sb", "Te", "I",  "Xe", "Cs", "Ba", "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd",
    "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg",
    "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu"};

namespace {

using u128 = unsigned __int128;

[[noreturn]] void fail(const std::string& message) {
    throw std::invalid_argument(message);
}

std::string invalid(std::string_view what, std::string_view token) {
    std::string message = "invalid ";
    message.append(what).append(": ").append(token);
    return message;
}

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One record: the tokens of one line (cut at its first '#'), found where
// they lie rather than copied out, so that a record takes no memory however
// long its line (the parameter block may sit on one line as long as the
// file). Reading the tokens in increasing order costs one pass over the line.
class Record {
public:
    Record() = default;
    explicit Record(std::string_view line) : line_(line) {
        std::size_t at = 0;
        while (!take(at).empty()) {
            ++count_;
        }
    }

    std::size_t size() const { return count_; }

    // Token k, k < size().
    std::string_view operator[](std::size_t k) {
        if (k < next_) {
            next_ = 0;
            position_ = 0;
        }
        std::string_view token;
        while (next_ <= k) {
            token = take(position_);
            ++next_;
        }
        return token;
    }

private:
    // The token at or after `at` (empty at the end of the line); `at` moves
    // past it.
    std::string_view take(std::size_t& at) const {
        while (at < line_.size() && is_c_space(line_[at])) {
            ++at;
        }
        const std::size_t start = at;
        while (at < line_.size() && !is_c_space(line_[at])) {
            ++at;
        }
        return line_.substr(start, at - start);
    }

    std::string_view line_;
    std::size_t count_ = 0;
    std::size_t next_ = 0;      // index of the token that starts at or after position_
    std::size_t position_ = 0;
};

// The records of a model text, one at a time: each line up to '\n', cut at
// its first '#', split on C whitespace; lines without tokens are skipped.
class RecordReader {
public:
    explicit RecordReader(std::string_view text) : text_(text) {}

    // The next record; false at the end of the text.
    bool next(Record& record) {
        while (position_ < text_.size()) {
            std::size_t end = text_.find('\n', position_);
            if (end == std::string_view::npos) {
                end = text_.size();
            }
            std::string_view line = text_.substr(position_, end - position_);
            position_ = end + 1;
            const std::size_t comment = line.find('#');
            if (comment != std::string_view::npos) {
                line = line.substr(0, comment);
            }
            Record candidate(line);
            if (candidate.size() > 0) {
                record = candidate;
                return true;
            }
        }
        return false;
    }

    // The next record, which the grammar requires.
    void require(Record& record) {
        if (!next(record)) {
            fail("unexpected end of NEP model");
        }
    }

private:
    std::string_view text_;
    std::size_t position_ = 0;
};

std::int32_t atomic_number_of(std::string_view symbol) {
    for (int z = 0; z < 94; ++z) {
        if (symbol == nep_element_symbols[z]) {
            return z + 1;
        }
    }
    fail(std::string("unknown element in NEP model: ").append(symbol));
}

// Leading network values of the parameter block, exact: every factor is
// below 2^31 (dim below 2^9), so the largest form stays far below 2^128.
u128 network_size(std::int32_t version, std::int64_t h1, std::int64_t h2, std::int64_t dim, std::int64_t types) {
    const u128 a = static_cast<u128>(h1);
    const u128 b = static_cast<u128>(h2);
    const u128 d = static_cast<u128>(dim);
    const u128 t = static_cast<u128>(types);
    if (h2 > 0) {
        return (a * (d + 1) + b * (a + 2)) * t + 1;
    }
    if (version == 3) {
        return a * (d + 2) + 1;
    }
    if (version == 4) {
        return a * (d + 2) * t + 1;
    }
    return (a * (d + 2) + 1) * t + 1;
}

// Per-pair regrouping of a file-order coefficient block.
std::vector<double> per_pair_coefficients(const std::vector<double>& file, std::int64_t types, std::int64_t n_count,
                                          std::int64_t k_count) {
    const std::int64_t pairs = types * types;
    std::vector<double> table(file.size());
    for (std::int64_t p = 0; p < pairs; ++p) {
        for (std::int64_t n = 0; n < n_count; ++n) {
            for (std::int64_t k = 0; k < k_count; ++k) {
                table[static_cast<std::size_t>((p * n_count + n) * k_count + k)] =
                    file[static_cast<std::size_t>((n * k_count + k) * pairs + p)];
            }
        }
    }
    return table;
}

// The bytes of a regular file. Opening does not block (a FIFO is refused by
// the fstat that follows, not waited on).
std::string read_model_file(const std::string& path) {
    const std::string open_error = "could not open NEP model: " + path;
    // A name with an embedded NUL would open a different path.
    if (path.empty() || path.find('\0') != std::string::npos) {
        throw std::runtime_error(open_error);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        throw std::runtime_error(open_error);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        throw std::runtime_error(open_error);
    }
    if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > kNepModelMaxBytes) {
        fail("NEP model file is too large");
    }
    std::string data;
    data.reserve(static_cast<std::size_t>(status.st_size));
    char chunk[1 << 16];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("could not read NEP model: " + path);
        }
        if (got == 0) {
            break;
        }
        if (data.size() + static_cast<std::size_t>(got) > kNepModelMaxBytes) {
            fail("NEP model file is too large");  // the file grew while it was read
        }
        data.append(chunk, static_cast<std::size_t>(got));
    }
    return data;
}

using Cache = std::unordered_map<std::string, std::weak_ptr<const NepModel>>;

// The process-wide cache. Constant-initialised (no guard to be left
// half-set by a fork), and its map, made at first use, is never destroyed,
// so that no load racing with the end of the process meets a destroyed map.
// A forked child that finds the mutex held by a thread it does not have
// (that thread was loading a model at the fork) takes the mutex over and
// starts from a new empty map: the old one may be half-updated, and is
// leaked.
struct NepModelCache {
    cuda::ForkSafeMutex mutex;
    Cache* entries = nullptr;
};

NepModelCache nep_model_cache;

// Holds the cache's mutex for one load.
class CacheLock {
public:
    CacheLock() {
        if (nep_model_cache.mutex.lock_replacing_lost()) {
            nep_model_cache.entries = nullptr;
        }
        if (nep_model_cache.entries == nullptr) {
            try {
                nep_model_cache.entries = new Cache();
            } catch (...) {
                nep_model_cache.mutex.unlock();
                throw;
            }
        }
    }
    ~CacheLock() { nep_model_cache.mutex.unlock(); }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

    Cache& entries() const { return *nep_model_cache.entries; }
};

// The C locale for strtod, whatever the process locale says about the
// decimal separator; made when the library loads.
const locale_t c_numeric_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));

}  // namespace

std::int32_t parse_int_token(std::string_view token, std::string_view what) {
    std::size_t i = 0;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
        negative = token[i] == '-';
        ++i;
    }
    if (i == token.size()) {
        fail(invalid(what, token));
    }
    std::int64_t value = 0;
    for (; i < token.size(); ++i) {
        const char c = token[i];
        if (c < '0' || c > '9') {
            fail(invalid(what, token));
        }
        value = value * 10 + (c - '0');
        if (value > std::int64_t{1} << 31) {
            fail(invalid(what, token));
        }
    }
    if (negative) {
        value = -value;
    }
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        fail(invalid(what, token));
    }
    return static_cast<std::int32_t>(value);
}

double parse_double_token(std::string_view token, std::string_view what) {
    const std::string text(token);
    const locale_t locale = c_numeric_locale;
    if (text.empty() || locale == static_cast<locale_t>(0)) {
        fail(invalid(what, token));
    }
    char* end = nullptr;
    errno = 0;
    const double value = strtod_l(text.c_str(), &end, locale);
    const bool range_error = errno == ERANGE;
    if (end != text.c_str() + text.size() || range_error || !std::isfinite(value)) {
        fail(invalid(what, token));
    }
    return value;
}

std::uint64_t checked_count_product(std::uint64_t a, std::uint64_t b, std::string_view what) {
    if (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b) {
        std::string message = "NEP ";
        message.append(what).append(" is too large");
        throw std::overflow_error(message);
    }
    return a * b;
}

std::shared_ptr<NepModel> parse_nep_model(std::string_view text, const std::string& path) {
    auto model = std::make_shared<NepModel>();
    NepModel& m = *model;
    m.path = path;
    RecordReader reader(text);
    Record record;

    // Header.
    if (!reader.next(record) || record.size() < 3 || record[0].substr(0, 3) != "nep") {
        fail("invalid NEP model header");
    }
    const std::string first(record[0]);
    m.version = parse_int_token(std::string_view(first).substr(3, 1), "NEP version");
    if (m.version < 3 || m.version > 5) {
        fail("unsupported NEP model version");
    }
    for (const char* kind : {"spin", "charge", "dipole", "polar"}) {
        if (first.find(kind) != std::string::npos) {
            fail("NepCalculator currently supports ordinary NEP descriptors only");
        }
    }
    // Only the plain and ZBL forms share this layout: any other variant's
    // blocks would be read at the wrong offsets.
    const std::string plain = "nep" + std::to_string(m.version);
    if (first != plain && first != plain + "_zbl") {
        fail("unsupported NEP model version");
    }
    m.n_types = parse_int_token(record[1], "number of NEP atom types");
    if (m.n_types < 1 || static_cast<std::int64_t>(record.size()) != static_cast<std::int64_t>(m.n_types) + 2) {
        fail("NEP model header has an invalid atom type list");
    }
    const std::int64_t types = m.n_types;
    m.atomic_numbers.reserve(static_cast<std::size_t>(types));
    for (std::int64_t t = 0; t < types; ++t) {
        const std::int32_t z = atomic_number_of(record[static_cast<std::size_t>(t + 2)]);
        m.atomic_numbers.push_back(z);
        m.type_of_z.emplace(z, static_cast<std::int32_t>(t));  // keeps the first type of a repeated symbol
    }

    // Optional ZBL record, then the cutoffs.
    reader.require(record);
    if (record[0] == "zbl") {
        reader.require(record);
    }
    if (record[0].substr(0, 5) == "spin_") {
        fail("spin NEP descriptors are not supported by NepCalculator");
    }
    if (record[0] != "cutoff") {
        fail("NEP model is missing cutoff");
    }
    if (record.size() == 5) {
        const double radial = parse_double_token(record[1], "radial cutoff");
        const double angular = parse_double_token(record[2], "angular cutoff");
        m.type_radial_cutoffs.assign(static_cast<std::size_t>(types), radial);
        m.type_angular_cutoffs.assign(static_cast<std::size_t>(types), angular);
    } else {
        if (static_cast<std::int64_t>(record.size()) != 2 * types + 3) {
            fail("NEP cutoff line has an invalid number of values");
        }
        for (std::int64_t t = 0; t < types; ++t) {
            m.type_radial_cutoffs.push_back(
                parse_double_token(record[static_cast<std::size_t>(1 + 2 * t)], "radial cutoff"));
            m.type_angular_cutoffs.push_back(
                parse_double_token(record[static_cast<std::size_t>(2 + 2 * t)], "angular cutoff"));
        }
    }
    for (std::int64_t t = 0; t < types; ++t) {
        const double radial = m.type_radial_cutoffs[static_cast<std::size_t>(t)];
        const double angular = m.type_angular_cutoffs[static_cast<std::size_t>(t)];
        if (!(radial > 0.0 && angular > 0.0)) {
            fail("NEP cutoffs must be positive");
        }
        m.rc_radial_max = t == 0 ? radial : std::max(m.rc_radial_max, radial);
        m.rc_angular_max = t == 0 ? angular : std::max(m.rc_angular_max, angular);
    }

    // Sizes.
    reader.require(record);
    if (record.size() != 3 || record[0] != "n_max") {
        fail("invalid NEP n_max line");
    }
    m.n_max_radial = parse_int_token(record[1], "radial n_max");
    m.n_max_angular = parse_int_token(record[2], "angular n_max");
    reader.require(record);
    if (record.size() != 3 || record[0] != "basis_size") {
        fail("invalid NEP basis_size line");
    }
    m.basis_size_radial = parse_int_token(record[1], "radial basis size");
    m.basis_size_angular = parse_int_token(record[2], "angular basis size");
    reader.require(record);
    if (record.size() < 4 || record[0] != "l_max") {
        fail("invalid NEP l_max line");
    }
    m.l_max = parse_int_token(record[1], "l_max");
    if (m.l_max < 0 || m.l_max > 8) {
        fail("NEP l_max must be in [0, 8]");
    }
    std::int32_t enabled = 0;
    for (std::size_t f = 0; f < 6 && f + 2 < record.size(); ++f) {
        m.flags[f] = parse_int_token(record[f + 2], "NEP angular flag") != 0;
        enabled += m.flags[f] ? 1 : 0;
    }
    m.num_L = m.l_max + enabled;
    // Exact in 64 bits: a dimension that wraps in 32 bits must not pass.
    if (m.n_max_radial < 0 || m.n_max_angular < 0 || m.basis_size_radial < 0 || m.basis_size_angular < 0) {
        fail("invalid NEP descriptor dimensions");
    }
    const std::int64_t dim = (static_cast<std::int64_t>(m.n_max_radial) + 1) +
                             static_cast<std::int64_t>(m.num_L) * (static_cast<std::int64_t>(m.n_max_angular) + 1);
    if (dim > 256) {
        fail("invalid NEP descriptor dimensions");
    }
    m.dim = static_cast<std::int32_t>(dim);
    reader.require(record);
    if (record.size() != 3 || record[0] != "ANN") {
        fail("invalid NEP ANN line");
    }
    const std::int32_t h1 = parse_int_token(record[1], "NEP first hidden layer size");
    const std::int32_t h2 = parse_int_token(record[2], "NEP second hidden layer size");
    if (h1 < 1 || h2 < 0) {
        fail("invalid NEP ANN sizes");
    }
    if (h2 > 0 && m.version != 4) {
        fail("unsupported two-layer NEP model");
    }

    // Parameter block: every remaining token must be a number; only the
    // values after the network are kept.
    const u128 pairs = static_cast<u128>(types) * static_cast<u128>(types);
    const u128 radial_count = (static_cast<u128>(m.n_max_radial) + 1) *
                              (static_cast<u128>(m.basis_size_radial) + 1) * pairs;
    const u128 angular_count = (static_cast<u128>(m.n_max_angular) + 1) *
                               (static_cast<u128>(m.basis_size_angular) + 1) * pairs;
    const u128 network = network_size(m.version, h1, h2, dim, types);
    const u128 kept_end = network + radial_count + angular_count + static_cast<u128>(dim);
    std::vector<double> kept;
    u128 index = 0;
    while (reader.next(record)) {
        for (std::size_t k = 0; k < record.size(); ++k) {
            const double value = parse_double_token(record[k], "NEP parameter");
            if (index >= network && index < kept_end) {
                kept.push_back(value);
            }
            ++index;
        }
    }
    const std::uint64_t radial_basis = checked_count_product(static_cast<std::uint64_t>(m.n_max_radial) + 1,
                                                             static_cast<std::uint64_t>(m.basis_size_radial) + 1,
                                                             "radial basis");
    const std::uint64_t c_r = checked_count_product(radial_basis, static_cast<std::uint64_t>(pairs),
                                                    "radial coefficients");
    const std::uint64_t angular_basis = checked_count_product(static_cast<std::uint64_t>(m.n_max_angular) + 1,
                                                              static_cast<std::uint64_t>(m.basis_size_angular) + 1,
                                                              "angular basis");
    const std::uint64_t c_a = checked_count_product(angular_basis, static_cast<std::uint64_t>(pairs),
                                                    "angular coefficients");
    if (index < kept_end) {
        fail("NEP model parameter block is truncated");
    }
    const auto kept_r = static_cast<std::ptrdiff_t>(c_r);
    const auto kept_a = static_cast<std::ptrdiff_t>(c_a);
    m.file_radial_coefficients.assign(kept.begin(), kept.begin() + kept_r);
    m.file_angular_coefficients.assign(kept.begin() + kept_r, kept.begin() + kept_r + kept_a);
    m.q_scalers.assign(kept.begin() + kept_r + kept_a, kept.begin() + kept_r + kept_a + dim);

    // Per-pair tables.
    for (std::int64_t i = 0; i < types; ++i) {
        for (std::int64_t j = 0; j < types; ++j) {
            const auto a = static_cast<std::size_t>(i);
            const auto b = static_cast<std::size_t>(j);
            m.radial_cutoffs.push_back((m.type_radial_cutoffs[a] + m.type_radial_cutoffs[b]) * 0.5);
            m.angular_cutoffs.push_back((m.type_angular_cutoffs[a] + m.type_angular_cutoffs[b]) * 0.5);
        }
    }
    m.radial_coefficients = per_pair_coefficients(m.file_radial_coefficients, types, m.n_max_radial + 1,
                                                  static_cast<std::int64_t>(m.basis_size_radial) + 1);
    m.angular_coefficients = per_pair_coefficients(m.file_angular_coefficients, types, m.n_max_angular + 1,
                                                   static_cast<std::int64_t>(m.basis_size_angular) + 1);
    return model;
}

std::shared_ptr<const NepModel> load_nep_model(const std::string& path, const std::string& digest) {
    const CacheLock lock;
    Cache& entries = lock.entries();
    const std::string& key = digest.empty() ? path : digest;
    const auto found = entries.find(key);
    if (found != entries.end()) {
        if (std::shared_ptr<const NepModel> alive = found->second.lock()) {
            return alive;
        }
    }
    std::shared_ptr<const NepModel> model = parse_nep_model(read_model_file(path), path);
    entries[key] = model;
    return model;
}

}  // namespace orbelix
