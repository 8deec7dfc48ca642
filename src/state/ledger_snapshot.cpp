#include "state/ledger_snapshot.hpp"

#include "state/constants.hpp"
#include "state/identifiers.hpp"
#include "state/ledger_maps.hpp"
#include "types/ledger_records_described.hpp"
#include "types/utf8.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <vector>

#include <sys/mman.h>

#include <boost/describe/class.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <fmt/format.h>
#include <zlib.h>

namespace quiven {

static_assert(std::endian::native == std::endian::little, "the state file is written in the host's byte order");

namespace {

// The three counters at the start of every payload.
struct LedgerCounters {
    std::uint64_t slot = 0;
    std::uint64_t block_height = 0;
    std::uint64_t transaction_count = 0;
};
BOOST_DESCRIBE_STRUCT(LedgerCounters, (), (slot, block_height, transaction_count))

// The ledger's books as a file stores them (format 2 on), checked against the accounts on
// load: see LedgerBooks.
struct LedgerTotals {
    std::uint64_t balances = 0;
    std::uint64_t fees = 0;
    std::uint64_t charges = 0;
    std::uint64_t debits = 0;
    std::uint64_t airdrops = 0;
};
BOOST_DESCRIBE_STRUCT(LedgerTotals, (), (balances, fees, charges, debits, airdrops))

// Format 3 on: what a test suite's arranged balances added and took (see LedgerBooks), and
// the ledger's clock (its frozen time, or LedgerClock::running and the offset).
struct LedgerArranged {
    std::uint64_t arranged_in = 0;
    std::uint64_t arranged_out = 0;
};
BOOST_DESCRIBE_STRUCT(LedgerArranged, (), (arranged_in, arranged_out))
struct LedgerClockRecord {
    std::int64_t frozen = LedgerClock::running;
    std::int64_t offset = 0;
};
BOOST_DESCRIBE_STRUCT(LedgerClockRecord, (), (frozen, offset))

template <class T>
using members_of = boost::describe::describe_members<T, boost::describe::mod_public>;

// A record's key is its first member.
template <class T>
const auto& key_of(const T& record) {
    return record.*boost::mp11::mp_front<members_of<T>>::pointer;
}

// Members whose text is raw bytes rather than UTF-8.
template <auto Member>
inline constexpr bool raw_bytes = false;
template <>
inline constexpr bool raw_bytes<&Account::data> = true;

// The format version that added a member: a file of an older version does not hold it and
// its reader leaves it at its default. A member added later gets its entry here.
template <auto Member>
inline constexpr std::uint32_t added_in = 1;

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// CRC-32 as gzip computes it, from the zlib the gzip answers use. libdeflate's, with the
// processor's carry-less multiply, ran two to three times as fast here (10.5 against 3.5-5.0
// GB/s, BM_StateFileCrc32): up to some 40 ms more per pass over the 213 MiB of a million
// transfers, a few percent of a save or a load, and not worth a second library.
std::uint32_t crc32_of(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        crc32_z(crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

// The sum of the accounts' lamports, wrapping as the books do.
std::uint64_t balances_of(const ShardedMap<std::string, Account>& accounts) {
    std::uint64_t sum = 0;
    accounts.for_each([&](const std::string&, const Account& a) { sum += a.lamports; });
    return sum;
}

// Both walk the payload through the same calls (see walk_payload): Writer writes what it
// is given, Reader fills it in.
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    template <class T>
    void integer(T value) {
        static_assert(std::is_integral_v<T>);
        char raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        out_.append(raw, sizeof(T));
    }
    void flag(bool value) { integer<std::uint8_t>(value ? 1 : 0); }
    void text(std::string_view value) {
        integer(static_cast<std::uint32_t>(value.size()));
        out_.append(value);
    }
    // The text of `bytes` in Base58, written as `text` writes a text, without a copy.
    void base58_text(std::span<const std::uint8_t> bytes) {
        const std::size_t length_at = out_.size();
        integer<std::uint32_t>(0);
        base58_append(out_, bytes);
        const auto length = static_cast<std::uint32_t>(out_.size() - length_at - sizeof(std::uint32_t));
        std::memcpy(out_.data() + length_at, &length, sizeof length);
    }

    // One value of any type a record holds: a text is a u32 length and its bytes, an
    // optional a flag and the value when present, a list a u32 count and the values, a
    // status its index and a failure's reason.
    template <class T>
    void field(const T& value) {
        if constexpr (std::is_same_v<T, bool>) {
            flag(value);
        } else if constexpr (std::is_integral_v<T>) {
            integer(value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            text(value);
        } else if constexpr (is_optional<T>::value) {
            flag(value.has_value());
            if (value) field(*value);
        } else if constexpr (is_vector<T>::value) {
            integer(static_cast<std::uint32_t>(value.size()));
            for (const auto& item : value) field(item);
        } else if constexpr (std::is_same_v<T, TransactionStatus>) {
            integer(static_cast<std::uint8_t>(value.index()));
            if (const auto* failed = std::get_if<StatusFailed>(&value)) text(failed->reason);
        } else {
            record(value);
        }
    }
    // A described record, member by member.
    template <class R>
    void record(const R& value) {
        boost::mp11::mp_for_each<members_of<R>>([&](auto member) { field(value.*decltype(member)::pointer); });
    }

    // A part that is one record, as of format `since`.
    template <class R>
    void part(std::uint32_t /*since*/, const char* /*name*/, R& value) {
        record(value);
    }
    // A section: its record count, then each value of `map`.
    template <class K, class V>
    void section(std::uint32_t /*since*/, const char* /*name*/, ShardedMap<K, V>& map) {
        counted([&](auto counted_one) {
            map.for_each([&](const K&, const V& value) {
                record(value);
                counted_one();
            });
        });
    }
    // The blocks a file brought, then the ones sealed here (visited by `sealed`), written
    // whole in the same form: a loaded ledger keeps every block it had.
    template <class K, class Sealed>
    void blocks(std::uint32_t /*since*/, const char* /*name*/, ShardedMap<K, Block>& map, const Sealed& sealed) {
        counted([&](auto counted_one) {
            map.for_each([&](const K&, const Block& block) {
                record(block);
                counted_one();
            });
            sealed([&](const Block& block) {
                record(block);
                counted_one();
            });
        });
    }
    // The transfers, from the form the store keeps them in.
    void transfers(std::uint32_t /*since*/, const char* /*name*/, TransactionStore& store, AddressPool&, BlockLog*) {
        counted([&](auto counted_one) {
            store.for_each(
                [&](const TransactionStore::CompactView& t) {
                    compact_transfer(t);
                    counted_one();
                },
                [&](const std::string&, const TransactionRecord& t) {
                    record(t);
                    counted_one();
                });
        });
    }

private:
    // A record count, known only once the records have been written, then the records:
    // `walk(counted_one)` writes each record and calls `counted_one()` after it.
    template <class Walk>
    void counted(Walk walk) {
        const std::size_t at = out_.size();
        integer<std::uint64_t>(0);
        std::uint64_t count = 0;
        walk([&count] { ++count; });
        std::memcpy(out_.data() + at, &count, sizeof count);
    }

    // The same bytes as record() writes for the transfer the compact form stands for,
    // without rebuilding it: the signature's text straight from its raw bytes.
    void compact_transfer(const TransactionStore::CompactView& t) {
        static_assert(boost::mp11::mp_size<members_of<TransactionRecord>>::value == 8,
                      "a member added to TransactionRecord is written here and read in Reader::transfers too");
        base58_text(t.signature);
        text(t.from);
        text(t.to);
        integer(t.status);
        integer(t.amount);
        integer(t.fee);
        integer(t.block_time);
        integer(t.slot);
    }

    std::string& out_;
};

class Reader {
public:
    Reader(std::string_view in, std::uint32_t version) : in_(in), version_(version) {}

    std::uint32_t version() const { return version_; }
    // The first thing found wrong, empty while all is well; every call after it does nothing.
    const std::string& problem() const { return problem_; }
    std::size_t remaining() const { return in_.size() - pos_; }

    template <class T>
    bool integer(T& value) {
        if (in_.size() - pos_ < sizeof(T)) return false;
        std::memcpy(&value, in_.data() + pos_, sizeof(T));
        pos_ += sizeof(T);
        return true;
    }
    bool flag(bool& value) {
        std::uint8_t raw = 0;
        if (!integer(raw) || raw > 1) return false;
        value = raw == 1;
        return true;
    }
    // The text's bytes in place: good as long as the bytes being read are.
    bool view(std::string_view& value) {
        std::uint32_t size = 0;
        if (!integer(size) || in_.size() - pos_ < size) return false;
        value = in_.substr(pos_, size);
        pos_ += size;
        return true;
    }
    // A text that answers will carry, so it must be UTF-8.
    bool text(std::string& value) {
        std::string_view bytes;
        if (!view(bytes)) return false;
        if (!is_valid_utf8(bytes)) {
            bad_text_ = true;
            return false;
        }
        value.assign(bytes);
        return true;
    }

    template <class T>
    bool field(T& value) {
        if constexpr (std::is_same_v<T, bool>) {
            return flag(value);
        } else if constexpr (std::is_integral_v<T>) {
            return integer(value);
        } else if constexpr (std::is_same_v<T, std::string>) {
            return text(value);
        } else if constexpr (is_optional<T>::value) {
            bool present = false;
            if (!flag(present)) return false;
            if (!present) {
                value.reset();
                return true;
            }
            return field(value.emplace());
        } else if constexpr (is_vector<T>::value) {
            std::uint32_t count = 0;
            if (!integer(count)) return false;
            value.clear();
            for (std::uint32_t i = 0; i < count; ++i) {
                if (!field(value.emplace_back())) return false;
            }
            return true;
        } else if constexpr (std::is_same_v<T, TransactionStatus>) {
            std::uint8_t index = 0;
            if (!integer(index)) return false;
            switch (index) {
                case 0: value = StatusPending{}; return true;
                case 1: value = StatusProcessing{}; return true;
                case 2: value = StatusConfirmed{}; return true;
                case 3: value = StatusFinalized{}; return true;
                case 4: return text(value.template emplace<StatusFailed>().reason);
                default: return false;
            }
        } else {
            return record(value);
        }
    }
    template <class R>
    bool record(R& value) {
        bool ok = true;
        boost::mp11::mp_for_each<members_of<R>>([&](auto member) {
            constexpr auto pointer = decltype(member)::pointer;
            if (!ok || version_ < added_in<pointer>) return;
            if constexpr (raw_bytes<pointer>) {
                std::string_view bytes;
                ok = view(bytes);
                if (ok) (value.*pointer).assign(bytes);
            } else {
                ok = field(value.*pointer);
            }
        });
        return ok;
    }

    template <class R>
    void part(std::uint32_t since, const char* name, R& value) {
        if (!problem_.empty() || version_ < since) return;
        if (!record(value)) problem_ = fmt::format("corrupted: the {} are incomplete", name);
    }

    // Every block of the file goes into the map; sealing starts after them.
    template <class K, class Sealed>
    void blocks(std::uint32_t since, const char* name, ShardedMap<K, Block>& map, const Sealed&) {
        section(since, name, map);
    }
    template <class K, class V>
    void section(std::uint32_t since, const char* name, ShardedMap<K, V>& map) {
        read_section(since, name, map, [&] {
            V value;
            if (!record(value)) return false;
            K key = key_of(value);
            map.insert(std::move(key), std::move(value));
            return true;
        });
    }

    // The transfers go straight into the store's compact form: each signature decoded into
    // 64 bytes, each address looked up once per distinct text, no record built on the way.
    // What does not fit that form is read whole and inserted as any record.
    // With a block log under a history limit (`log`), each compact transfer is handed to it
    // in file order and the oldest are forgotten as the load goes: the newest of the file
    // are kept, and no more than the limit is ever held.
    void transfers(std::uint32_t since, const char* name, TransactionStore& store, AddressPool& addresses,
                   BlockLog* log) {
        // The new ledger is not shared yet: its shards are locked once for the whole section.
        // The pool's keys are the pool's own texts, few and close together, rather than views
        // scattered over the file.
        std::optional<TransactionStore::Batch> batch(std::in_place, store);
        boost::unordered_flat_map<std::string_view, const std::string*> pooled;
        auto intern = [&](std::string_view address) -> const std::string* {
            if (auto it = pooled.find(address); it != pooled.end()) return it->second;
            if (!is_valid_utf8(address)) {
                bad_text_ = true;
                return nullptr;
            }
            const std::string* text = addresses.intern(address);
            pooled.emplace(*text, text);
            return text;
        };
        std::uint64_t forgotten = 0;
        read_section(since, name, *batch, [&] {
            const std::size_t start = pos_;
            std::string_view signature, from, to;
            std::uint8_t status = 0;
            if (!view(signature) || !view(from) || !view(to) || !integer(status)) return false;
            std::optional<RawSignature> raw;
            if (status < 4) raw = decode_signature(signature);
            if (!raw) {
                pos_ = start;
                TransactionRecord t;
                if (!record(t)) return false;
                std::string key = t.signature;
                batch->insert(std::move(key), std::move(t));
                return true;
            }
            std::uint64_t amount = 0, fee = 0, slot = 0;
            std::int64_t block_time = 0;
            if (!integer(amount) || !integer(fee) || !integer(block_time) || !integer(slot)) return false;
            const std::string* from_text = intern(from);
            const std::string* to_text = from_text ? intern(to) : nullptr;
            if (!to_text) return false;
            const TransferRef ref =
                batch->insert_compact(signature, *raw, from_text, to_text, status, amount, fee, block_time, slot);
            if (log) {
                if (const auto dropped = log->load(ref)) {
                    batch->forget(dropped->ref);
                    ++forgotten;
                }
            }
            return true;
        });
        batch.reset();  // the store's size is counted under its locks
        check_distinct(name, store.size() + forgotten);
        forgotten_ += forgotten;
    }

    // Transfers of the file forgotten as it was read, under a history limit.
    std::uint64_t forgotten_transfers() const { return forgotten_; }

private:
    // Reads one section's record count, then its records with `read_one`, into a map that
    // was empty, or says where the data went wrong.
    template <class Map, class ReadOne>
    void read_section(std::uint32_t since, const char* name, Map& map, ReadOne&& read_one) {
        if (!problem_.empty() || version_ < since) return;
        std::uint64_t count = 0;
        if (!integer(count)) {
            problem_ = fmt::format("corrupted: the {} section has no record count", name);
            return;
        }
        // Every record takes at least 8 bytes, which bounds what a damaged count can reserve.
        map.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining() / 8)));
        for (std::uint64_t i = 0; i < count; ++i) {
            if (read_one()) continue;
            problem_ = bad_text_ ? fmt::format(
                                       "corrupted: record {} of {} in the {} section holds a text that is "
                                       "not UTF-8",
                                       i + 1, count, name)
                                 : fmt::format("corrupted: record {} of {} in the {} section is unreadable", i + 1,
                                               count, name);
            return;
        }
        count_ = count;
        if constexpr (requires { map.size(); }) check_distinct(name, map.size());
    }
    // Every record of a section is stored under its own key: fewer entries than records
    // means a key came twice, and the later record would silently replace the earlier.
    void check_distinct(const char* name, std::size_t entries) {
        if (problem_.empty() && entries != count_) {
            problem_ =
                fmt::format("corrupted: the {} section holds {} records under {} distinct keys", name, count_, entries);
        }
    }

    std::string_view in_;
    std::size_t pos_ = 0;
    std::uint32_t version_;
    std::uint64_t count_ = 0;
    std::uint64_t forgotten_ = 0;
    bool bad_text_ = false;
    std::string problem_;
};

// The payload, part by part in file order, for the writer and the reader alike. A new
// section or part is one line here, with the format version that added it; a new record
// member is one line in its record's description.
template <class Io, class Maps, class Sealed>
void walk_payload(Io& io, Maps& maps, LedgerCounters& counters, LedgerTotals& totals, LedgerArranged& arranged,
                  LedgerClockRecord& clock, const Sealed& sealed) {
    io.part(1, "counters", counters);
    io.section(1, "accounts", maps.accounts);
    io.transfers(1, "transactions", maps.transactions, maps.addresses, maps.block_log.get());
    io.section(1, "pending transactions", maps.pending_transactions);
    io.blocks(1, "blocks", maps.blocks, sealed);
    io.section(1, "token mints", maps.token_mints);
    io.section(1, "token accounts", maps.token_accounts);
    io.part(2, "totals", totals);
    io.part(3, "arranged balances", arranged);
    io.part(3, "clock settings", clock);
}

// A large snapshot touches a fresh page every 4 KiB; in huge pages the first touches,
// which are most of the cost of filling the buffer, are 512 times fewer. Advice only:
// where the system has none to give, nothing changes.
void ask_for_huge_pages(std::string& buffer) {
    constexpr std::uintptr_t huge = 2 << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data() + buffer.size());
    const auto end = reinterpret_cast<std::uintptr_t>(buffer.data() + buffer.capacity());
    const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = end & ~(huge - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void put_header(std::string& out, std::uint32_t version, std::uint64_t payload_size, std::uint32_t payload_crc) {
    Writer w(out);
    out.append(LedgerSnapshot::magic, sizeof LedgerSnapshot::magic);
    w.integer(version);
    w.integer<std::uint32_t>(0);  // flags: none defined
    w.integer(payload_size);
    w.integer(payload_crc);
    w.integer(crc32_of(std::string_view(out).substr(0, LedgerSnapshot::header_size - 4)));
}

}  // namespace

std::string LedgerSnapshot::encode(const LedgerState& state, SnapshotSummary* summary) {
    std::string out(header_size, '\0');
    Writer w(out);
    auto& maps = *state.maps_;
    std::size_t accounts = 0;
    std::size_t transactions = 0;
    {
        const WriteGate::Closed closed(state.write_gate);
        accounts = maps.accounts.size();
        transactions = maps.transactions.size();
        // Records are roughly this long; one allocation up front saves the copies of growth.
        out.reserve(header_size + 128 + transactions * 240 + accounts * 96 + maps.token_mints.size() * 160 +
                    maps.token_accounts.size() * 160);
        ask_for_huge_pages(out);

        LedgerCounters counters{state.slot.load(), state.block_height.load(), state.transaction_count.load()};
        LedgerTotals totals{balances_of(maps.accounts), state.books.fees.load(), state.books.charges.load(),
                            state.books.debits.load(), state.books.airdrops.load()};
        LedgerArranged arranged{state.books.arranged_in.load(), state.books.arranged_out.load()};
        const LedgerClock::Setting setting = state.clock.setting();
        LedgerClockRecord clock{setting.frozen, setting.offset};
        const auto sealed = [&](const auto& visit) {
            if (const auto& log = maps.block_log) {
                const std::uint64_t first = log->first_slot();
                const std::uint64_t count = log->block_count();
                for (std::uint64_t i = 0; i < count; ++i) state.read_block(first + i, visit);
            }
        };
        walk_payload(w, maps, counters, totals, arranged, clock, sealed);
    }
    // The header is written last, outside the gate: it needs the checksum of everything.
    const std::string_view payload = std::string_view(out).substr(header_size);
    std::string header;
    put_header(header, format_version, payload.size(), crc32_of(payload));
    out.replace(0, header_size, header);

    if (summary) *summary = SnapshotSummary{accounts, transactions, out.size()};
    return out;
}

Result<SnapshotHeader, std::string> LedgerSnapshot::read_header(std::string_view start, std::uint64_t file_size) {
    const std::string_view magic_text(magic, sizeof magic);
    if (file_size == 0 || start.empty()) return tl::unexpected(std::string("truncated: the file is empty"));
    if (start.substr(0, magic_text.size()) != magic_text.substr(0, std::min(start.size(), magic_text.size()))) {
        return tl::unexpected(std::string("not a state file: wrong magic number"));
    }
    // The magic number and the version are where every format keeps them; the rest of the
    // header may change with the version, so a newer one is recognised before it is read.
    if (start.size() >= 12) {
        std::uint32_t version = 0;
        std::memcpy(&version, start.data() + 8, sizeof version);
        if (version > format_version) {
            return tl::unexpected(fmt::format(
                "written by a newer version (state format {}; this program reads format {})", version, format_version));
        }
        if (version < oldest_format_version) {
            return tl::unexpected(fmt::format("corrupted: state format {} does not exist", version));
        }
    }
    if (start.size() < header_size) {
        return tl::unexpected(fmt::format("truncated: {} of the {} header bytes", start.size(), header_size));
    }

    Reader fields(start.substr(magic_text.size(), header_size - magic_text.size()), format_version);
    SnapshotHeader header;
    std::uint32_t flags = 0, header_crc = 0;
    fields.integer(header.version);
    fields.integer(flags);
    fields.integer(header.payload_size);
    fields.integer(header.payload_crc);
    fields.integer(header_crc);
    if (crc32_of(start.substr(0, header_size - 4)) != header_crc) {
        return tl::unexpected(std::string("corrupted: header checksum mismatch"));
    }
    if (flags != 0) return tl::unexpected(fmt::format("corrupted: unknown header flags {:#x}", flags));
    const std::uint64_t present = file_size - header_size;
    if (present < header.payload_size) {
        return tl::unexpected(fmt::format("truncated: {} of {} data bytes", present, header.payload_size));
    }
    if (present > header.payload_size) {
        return tl::unexpected(
            fmt::format("corrupted: {} bytes after the end of the data", present - header.payload_size));
    }
    return header;
}

Result<std::shared_ptr<LedgerState>, std::string> LedgerSnapshot::decode(std::string_view bytes,
                                                                         std::uint64_t history_limit) {
    auto header = read_header(bytes.substr(0, header_size), bytes.size());
    if (!header) return tl::unexpected(std::move(header.error()));
    const std::string_view payload = bytes.substr(header_size);
    if (const std::uint32_t computed = crc32_of(payload); computed != header->payload_crc) {
        return tl::unexpected(fmt::format("corrupted: checksum mismatch (stored {:08x}, computed {:08x})",
                                          header->payload_crc, computed));
    }

    // The file's records go into an empty ledger: the genesis account must be among them,
    // since no operation removes an account.
    auto state = LedgerState::new_state();
    auto& maps = *state->maps_;
    maps.accounts.erase(genesis_address);
    if (history_limit != 0) state->keep_blocks(history_limit);
    Reader r(payload, header->version);
    LedgerCounters counters;
    LedgerTotals totals;
    LedgerArranged arranged;
    LedgerClockRecord clock;
    walk_payload(r, maps, counters, totals, arranged, clock, [](const auto&) {});
    if (!r.problem().empty()) return tl::unexpected(r.problem());
    if (r.remaining() != 0)
        return tl::unexpected(fmt::format("corrupted: {} bytes after the last section", r.remaining()));
    if (r.forgotten_transfers() != 0) {
        // The file's blocks come after its transfers: the ones forgotten while loading leave
        // their lists now, and the blocks keep counting them.
        std::vector<std::uint64_t> slots;
        maps.blocks.for_each([&](std::uint64_t slot, const Block&) { slots.push_back(slot); });
        for (const std::uint64_t slot : slots) {
            maps.blocks.modify(slot, [&](Block& block) {
                std::erase_if(block.transactions,
                              [&](const std::string& signature) { return !maps.transactions.contains(signature); });
            });
        }
    }
    if (!maps.accounts.contains(genesis_address)) {
        return tl::unexpected(std::string("corrupted: the genesis account is missing"));
    }

    const std::uint64_t balances = balances_of(maps.accounts);
    if (header->version < 2) {
        // The books are new in format 2: an older file's start from its balances, whatever
        // came in beyond the genesis supply counted as airdrops.
        totals = LedgerTotals{balances, 0, 0, 0, balances - total_supply_lamports};
    }
    if (totals.balances != balances) {
        return tl::unexpected(
            fmt::format("corrupted: the accounts hold {} lamports, the books say {}", balances, totals.balances));
    }
    if (total_supply_lamports + totals.airdrops + arranged.arranged_in !=
        totals.balances + totals.fees + totals.charges + totals.debits + arranged.arranged_out) {
        return tl::unexpected(fmt::format(
            "corrupted: the books do not balance (genesis supply {} + airdrops {} + arranged {} is not balances {} + "
            "fees {} + charges {} + debits {} + arranged {})",
            total_supply_lamports, totals.airdrops, arranged.arranged_in, totals.balances, totals.fees, totals.charges,
            totals.debits, arranged.arranged_out));
    }
    state->slot.store(counters.slot);
    state->block_height.store(counters.block_height);
    state->transaction_count.store(counters.transaction_count);
    state->books.fees.store(totals.fees);
    state->books.charges.store(totals.charges);
    state->books.debits.store(totals.debits);
    state->books.airdrops.store(totals.airdrops);
    state->books.arranged_in.store(arranged.arranged_in);
    state->books.arranged_out.store(arranged.arranged_out);
    state->clock.restore(LedgerClock::Setting{clock.frozen, clock.offset});
    return state;
}

}  // namespace quiven
