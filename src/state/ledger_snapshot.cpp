#include "state/ledger_snapshot.hpp"

#include "state/identifiers.hpp"
#include "state/ledger_maps.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <span>
#include <type_traits>

#include <sys/mman.h>

#include <boost/unordered/unordered_flat_map.hpp>

#include <fmt/format.h>
#include <libdeflate.h>

namespace quiven {

static_assert(std::endian::native == std::endian::little, "the state file is written in the host's byte order");

namespace {

// CRC-32 as gzip and zlib compute it; libdeflate's uses the processor's carry-less
// multiply, several times the speed of zlib's on a file of hundreds of megabytes.
std::uint32_t crc32_of(std::string_view bytes) { return libdeflate_crc32(0, bytes.data(), bytes.size()); }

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
    void optional_text(const std::optional<std::string>& value) {
        flag(value.has_value());
        if (value) text(*value);
    }
    // The text of `bytes` in Base58, written as `text` writes a text, without a copy.
    void base58_text(std::span<const std::uint8_t> bytes) {
        const std::size_t length_at = out_.size();
        integer<std::uint32_t>(0);
        base58_append(out_, bytes);
        const auto length = static_cast<std::uint32_t>(out_.size() - length_at - sizeof(std::uint32_t));
        std::memcpy(out_.data() + length_at, &length, sizeof length);
    }
    // A section: its record count, known only once the records have been written, then
    // the records. `walk(counted)` writes each record and calls `counted()` after it.
    // Returns the count.
    template <class Walk>
    std::uint64_t counted_section(Walk walk) {
        const std::size_t at = out_.size();
        integer<std::uint64_t>(0);
        std::uint64_t count = 0;
        walk([&count] { ++count; });
        std::memcpy(out_.data() + at, &count, sizeof count);
        return count;
    }
    // The section of a map: each of its values as `write_one` writes it.
    template <class Map, class WriteOne>
    std::uint64_t section(const Map& map, WriteOne write_one) {
        return counted_section([&](auto counted) {
            map.for_each([&](const auto&, const auto& value) {
                write_one(value);
                counted();
            });
        });
    }

private:
    std::string& out_;
};

class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}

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
    bool text(std::string& value) {
        std::uint32_t size = 0;
        if (!integer(size) || in_.size() - pos_ < size) return false;
        value.assign(in_.data() + pos_, size);
        pos_ += size;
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
    bool optional_text(std::optional<std::string>& value) {
        bool present = false;
        if (!flag(present)) return false;
        if (!present) {
            value.reset();
            return true;
        }
        value.emplace();
        return text(*value);
    }
    std::size_t remaining() const { return in_.size() - pos_; }
    std::size_t position() const { return pos_; }
    void rewind(std::size_t position) { pos_ = position; }

private:
    std::string_view in_;
    std::size_t pos_ = 0;
};

void write_transaction(Writer& w, const TransactionRecord& t) {
    w.text(t.signature);
    w.text(t.from);
    w.text(t.to);
    w.integer(static_cast<std::uint8_t>(t.status.index()));
    if (const auto* failed = std::get_if<StatusFailed>(&t.status)) w.text(failed->reason);
    w.integer(t.amount);
    w.integer(t.fee);
    w.integer(t.block_time);
    w.integer(t.slot);
}

// The same bytes for a transfer as the store keeps it, without rebuilding the record: the
// signature's text straight from its raw bytes.
void write_transaction(Writer& w, const TransactionStore::CompactView& t) {
    w.base58_text(t.signature);
    w.text(t.from);
    w.text(t.to);
    w.integer(t.status);
    w.integer(t.amount);
    w.integer(t.fee);
    w.integer(t.block_time);
    w.integer(t.slot);
}

bool read_transaction(Reader& r, TransactionRecord& t) {
    std::uint8_t status = 0;
    if (!r.text(t.signature) || !r.text(t.from) || !r.text(t.to) || !r.integer(status)) return false;
    switch (status) {
        case 0: t.status = StatusPending{}; break;
        case 1: t.status = StatusProcessing{}; break;
        case 2: t.status = StatusConfirmed{}; break;
        case 3: t.status = StatusFinalized{}; break;
        case 4: {
            StatusFailed failed;
            if (!r.text(failed.reason)) return false;
            t.status = std::move(failed);
            break;
        }
        default: return false;
    }
    return r.integer(t.amount) && r.integer(t.fee) && r.integer(t.block_time) && r.integer(t.slot);
}

// Reads `count` records of one section with `read_one`, or says where the data went wrong.
template <class Map, class ReadOne>
std::string read_section(Reader& r, const char* name, Map& map, ReadOne&& read_one) {
    std::uint64_t count = 0;
    if (!r.integer(count)) return fmt::format("corrupted: the {} section has no record count", name);
    // Every record takes at least 8 bytes, which bounds what a damaged count can reserve.
    map.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, r.remaining() / 8)));
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!read_one())
            return fmt::format("corrupted: record {} of {} in the {} section is unreadable", i + 1, count, name);
    }
    return {};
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
    std::size_t accounts = 0;
    std::size_t transactions = 0;
    {
        const WriteGate::Closed closed(state.write_gate);
        // Records are roughly this long; one allocation up front saves the copies of growth.
        out.reserve(header_size + 64 + state.maps_->transactions.size() * 240 + state.maps_->accounts.size() * 96 +
                    state.maps_->token_mints.size() * 160 + state.maps_->token_accounts.size() * 160);
        ask_for_huge_pages(out);

        w.integer(state.slot.load());
        w.integer(state.block_height.load());
        w.integer(state.transaction_count.load());

        accounts = w.section(state.maps_->accounts, [&](const Account& a) {
            w.text(a.address);
            w.text(a.owner);
            w.text(a.data);
            w.integer(a.lamports);
            w.integer(a.rent_epoch);
            w.flag(a.executable);
        });
        // Transfers are written from the form the store keeps them in.
        transactions = w.counted_section([&](auto counted) {
            state.maps_->transactions.for_each(
                [&](const TransactionStore::CompactView& t) {
                    write_transaction(w, t);
                    counted();
                },
                [&](const std::string&, const TransactionRecord& t) {
                    write_transaction(w, t);
                    counted();
                });
        });
        w.section(state.maps_->pending_transactions, [&](const TransactionRecord& t) { write_transaction(w, t); });
        const auto write_block = [&](const Block& b) {
            w.integer(b.slot);
            w.text(b.blockhash);
            w.text(b.previous_blockhash);
            w.integer(b.parent_slot);
            w.integer(b.block_time);
            w.integer(b.tx_count);
            w.integer(static_cast<std::uint32_t>(b.transactions.size()));
            for (const auto& signature : b.transactions) w.text(signature);
        };
        // The blocks a file brought, then the ones sealed here, written whole in the same
        // form: a loaded ledger keeps every block it had.
        w.counted_section([&](auto counted) {
            state.maps_->blocks.for_each([&](const auto&, const Block& b) {
                write_block(b);
                counted();
            });
            if (const auto& log = state.maps_->block_log) {
                const std::uint64_t first = log->first_slot();
                const std::uint64_t count = log->block_count();
                for (std::uint64_t i = 0; i < count; ++i) {
                    state.read_block(first + i, [&](const Block& b) {
                        write_block(b);
                        counted();
                    });
                }
            }
        });
        w.section(state.maps_->token_mints, [&](const TokenMint& m) {
            w.text(m.mint);
            w.text(m.mint_authority);
            w.text(m.name);
            w.text(m.symbol);
            w.optional_text(m.uri);
            w.optional_text(m.freeze_authority);
            w.integer(m.supply);
            w.flag(m.is_initialized);
            w.integer(m.decimals);
        });
        w.section(state.maps_->token_accounts, [&](const TokenAccount& t) {
            w.text(t.address);
            w.text(t.mint);
            w.text(t.owner);
            w.integer(t.amount);
        });
    }
    // The header is written last, outside the gate: it needs the checksum of everything.
    const std::string_view payload = std::string_view(out).substr(header_size);
    std::string header;
    put_header(header, format_version, payload.size(), crc32_of(payload));
    out.replace(0, header_size, header);

    if (summary) *summary = SnapshotSummary{accounts, transactions, out.size()};
    return out;
}

std::variant<std::shared_ptr<LedgerState>, std::string> LedgerSnapshot::decode(std::string_view bytes) {
    const std::string_view magic_text(magic, sizeof magic);
    if (bytes.empty()) return std::string("truncated: the file is empty");
    if (bytes.substr(0, magic_text.size()) != magic_text.substr(0, std::min(bytes.size(), magic_text.size()))) {
        return std::string("not a state file: wrong magic number");
    }
    // The magic number and the version are where every format keeps them; the rest of the
    // header may change with the version, so a newer one is recognised before it is read.
    if (bytes.size() >= 12) {
        std::uint32_t version = 0;
        std::memcpy(&version, bytes.data() + 8, sizeof version);
        if (version > format_version) {
            return fmt::format("written by a newer version (state format {}; this program reads format {})", version,
                               format_version);
        }
        if (version == 0) return std::string("corrupted: state format 0 does not exist");
    }
    if (bytes.size() < header_size) {
        return fmt::format("truncated: {} of the {} header bytes", bytes.size(), header_size);
    }

    Reader header(bytes.substr(magic_text.size(), header_size - magic_text.size()));
    std::uint32_t version = 0, flags = 0, payload_crc = 0, header_crc = 0;
    std::uint64_t payload_size = 0;
    header.integer(version);
    header.integer(flags);
    header.integer(payload_size);
    header.integer(payload_crc);
    header.integer(header_crc);
    if (crc32_of(bytes.substr(0, header_size - 4)) != header_crc) {
        return std::string("corrupted: header checksum mismatch");
    }
    if (flags != 0) return fmt::format("corrupted: unknown header flags {:#x}", flags);
    const std::uint64_t present = bytes.size() - header_size;
    if (present < payload_size) return fmt::format("truncated: {} of {} data bytes", present, payload_size);
    if (present > payload_size) {
        return fmt::format("corrupted: {} bytes after the end of the data", present - payload_size);
    }
    const std::string_view payload = bytes.substr(header_size);
    if (const std::uint32_t computed = crc32_of(payload); computed != payload_crc) {
        return fmt::format("corrupted: checksum mismatch (stored {:08x}, computed {:08x})", payload_crc, computed);
    }

    // The loaded records go over a genesis ledger; the genesis account is replaced by its
    // saved copy, which every file holds because no operation removes an account.
    auto state = LedgerState::new_state();
    Reader r(payload);
    std::uint64_t slot = 0, block_height = 0, transaction_count = 0;
    if (!r.integer(slot) || !r.integer(block_height) || !r.integer(transaction_count)) {
        return std::string("corrupted: the counters are incomplete");
    }
    state->slot.store(slot);
    state->block_height.store(block_height);
    state->transaction_count.store(transaction_count);

    std::string problem = read_section(r, "accounts", state->maps_->accounts, [&] {
        Account a;
        if (!r.text(a.address) || !r.text(a.owner) || !r.text(a.data) || !r.integer(a.lamports) ||
            !r.integer(a.rent_epoch) || !r.flag(a.executable)) {
            return false;
        }
        std::string key = a.address;
        state->maps_->accounts.insert(std::move(key), std::move(a));
        return true;
    });
    if (problem.empty()) {
        // A stored transfer goes straight into the store's compact form: its signature
        // decoded into 64 bytes, its addresses looked up once per distinct text, no record
        // built on the way. What does not fit that form is read whole and inserted as any
        // record.
        // The new ledger is not shared yet: its shards are locked once for the whole section.
        // The pool's keys are the pool's own texts, few and close together, rather than views
        // scattered over the file.
        TransactionStore::Batch store(state->maps_->transactions);
        boost::unordered_flat_map<std::string_view, const std::string*> pooled;
        auto intern = [&](std::string_view address) {
            if (auto it = pooled.find(address); it != pooled.end()) return it->second;
            const std::string* text = state->maps_->addresses.intern(address);
            pooled.emplace(*text, text);
            return text;
        };
        problem = read_section(r, "transactions", store, [&] {
            const std::size_t start = r.position();
            std::string_view signature, from, to;
            std::uint8_t status = 0;
            if (!r.view(signature) || !r.view(from) || !r.view(to) || !r.integer(status)) return false;
            std::optional<RawSignature> raw;
            if (status < 4) raw = decode_signature(signature);
            if (!raw) {
                r.rewind(start);
                TransactionRecord t;
                if (!read_transaction(r, t)) return false;
                std::string key = t.signature;
                store.insert(std::move(key), std::move(t));
                return true;
            }
            std::uint64_t amount = 0, fee = 0, slot = 0;
            std::int64_t block_time = 0;
            if (!r.integer(amount) || !r.integer(fee) || !r.integer(block_time) || !r.integer(slot)) return false;
            store.insert_compact(signature, *raw, intern(from), intern(to), status, amount, fee, block_time, slot);
            return true;
        });
    }
    if (problem.empty()) {
        problem = read_section(r, "pending transactions", state->maps_->pending_transactions, [&] {
            TransactionRecord t;
            if (!read_transaction(r, t)) return false;
            std::string key = t.signature;
            state->maps_->pending_transactions.insert(std::move(key), std::move(t));
            return true;
        });
    }
    if (problem.empty()) {
        problem = read_section(r, "blocks", state->maps_->blocks, [&] {
            Block b;
            std::uint32_t signatures = 0;
            if (!r.integer(b.slot) || !r.text(b.blockhash) || !r.text(b.previous_blockhash) ||
                !r.integer(b.parent_slot) || !r.integer(b.block_time) || !r.integer(b.tx_count) ||
                !r.integer(signatures)) {
                return false;
            }
            for (std::uint32_t i = 0; i < signatures; ++i) {
                if (!r.text(b.transactions.emplace_back())) return false;
            }
            const std::uint64_t key = b.slot;
            state->maps_->blocks.insert(key, std::move(b));
            return true;
        });
    }
    if (problem.empty()) {
        problem = read_section(r, "token mints", state->maps_->token_mints, [&] {
            TokenMint m;
            if (!r.text(m.mint) || !r.text(m.mint_authority) || !r.text(m.name) || !r.text(m.symbol) ||
                !r.optional_text(m.uri) || !r.optional_text(m.freeze_authority) || !r.integer(m.supply) ||
                !r.flag(m.is_initialized) || !r.integer(m.decimals)) {
                return false;
            }
            std::string key = m.mint;
            state->maps_->token_mints.insert(std::move(key), std::move(m));
            return true;
        });
    }
    if (problem.empty()) {
        problem = read_section(r, "token accounts", state->maps_->token_accounts, [&] {
            TokenAccount t;
            if (!r.text(t.address) || !r.text(t.mint) || !r.text(t.owner) || !r.integer(t.amount)) return false;
            std::string key = t.address;
            state->maps_->token_accounts.insert(std::move(key), std::move(t));
            return true;
        });
    }
    if (!problem.empty()) return problem;
    if (r.remaining() != 0) return fmt::format("corrupted: {} bytes after the last section", r.remaining());
    return state;
}

}  // namespace quiven
