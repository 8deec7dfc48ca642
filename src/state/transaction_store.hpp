#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "state/address_pool.hpp"
#include "state/base58.hpp"
#include "state/function_ref.hpp"
#include "state/sharded_map.hpp"
#include "types/ledger_records.hpp"

namespace quiven {

// Where a transfer made by this ledger is kept in the store: its shard and the low 32 bits
// of its number there. Eight bytes, so that a block can list its transfers without a copy
// of their signatures.
using TransferRef = std::uint64_t;

// The stored transfers, keyed by signature.
//
// A transfer is kept compact: its signature as 64 raw bytes (written in Base58 only when
// read), its sender and recipient as pointers into the ledger's address pool, its status
// as a one-byte tag. Each shard appends these records to chunks that never move and finds
// them through an open-addressing set of 4-byte record numbers, hashed (with the
// process's key) by the signature the number points to. About 140 bytes per transfer.
//
// A shard counts its records in 64 bits, from the first it ever took, forgotten ones
// included. The index and TransferRef keep the low 32 bits of that count: a shard holds
// fewer than 2^32 records from its oldest kept one to its newest, so among those the low
// bits name one, also when a long run under a history limit has gone past 2^32. A shard
// that would hold 2^32 records (about 500 GB of them) refuses the next one.
//
// Records that do not fit that form, because their key is not the Base58 of 64 bytes or
// not their own signature, or their status carries a text, live in a plain map beside;
// only a state file or a test lays such records. Reads look in both.
class TransactionStore {
public:
    TransactionStore(AddressPool& addresses,
                     std::size_t shard_count = ShardedMap<std::string, int>::default_shard_count());
    ~TransactionStore();
    TransactionStore(const TransactionStore&) = delete;
    TransactionStore& operator=(const TransactionStore&) = delete;

    // Fills `signature` with 64 fresh random bytes for a transfer about to be added, with
    // the bits that choose its shard (the low bits of the last two bytes) set to one of
    // the shards of the processor it runs on: two workers adding transfers at once on two
    // cores then do not share a shard's lock, records or index.
    void fresh_signature(RawSignature& signature) const;

    // From now on fresh_signature keeps the shard its random bytes name, for a store whose
    // oldest transfers are forgotten (--history). Steered by processor, a shard would hold
    // its processor's part of the newest transfers, which follows the load (another program
    // busy on one core moves both workers to the other), and its index would keep the room
    // of the largest part it ever held. Drawn, each shard holds an even part at every
    // moment and the indexes keep the size they had when the limit was first reached.
    // Under a limit the lanes did not keep workers apart anyway: forgetting takes the lock
    // of whichever shard holds the oldest transfer. Call before any transfer is added.
    void spread_fresh_signatures() { spread_ = true; }

    // A transfer made by this ledger: its signature is fresh, its status confirmed.
    TransferRef add_confirmed(const RawSignature& signature, const std::string* from, const std::string* to,
                              std::uint64_t amount, std::uint64_t fee, std::int64_t block_time, std::uint64_t slot);

    // Insert or replace, any record under any key.
    void insert(std::string key, const TransactionRecord& record);

    // Insert or replace a record already in compact form, as a state file is read: `text`
    // is the Base58 of `signature` (its key), `from` and `to` are texts of the address
    // pool, `status` is a TransactionStatus index other than Failed's. Returns where the
    // record is kept, for a history limit to forget it by.
    TransferRef insert_compact(std::string_view text, const RawSignature& signature, const std::string* from,
                               const std::string* to, std::uint8_t status, std::uint64_t amount, std::uint64_t fee,
                               std::int64_t block_time, std::uint64_t slot);

    // Every shard's lock, held from construction to destruction, for a load that puts many
    // compact records at once (a state file being read) without a lock per record.
    class Batch {
    public:
        explicit Batch(TransactionStore& store);
        // As TransactionStore::reserve, insert and insert_compact.
        void reserve(std::size_t count);
        void insert(std::string key, const TransactionRecord& record);
        TransferRef insert_compact(std::string_view text, const RawSignature& signature, const std::string* from,
                                   const std::string* to, std::uint8_t status, std::uint64_t amount, std::uint64_t fee,
                                   std::int64_t block_time, std::uint64_t slot);
        // As TransactionStore::forget: a load under a history limit drops the oldest records
        // as it goes, so that it never holds more than the limit.
        void forget(TransferRef ref);

    private:
        TransactionStore& store_;
        std::vector<std::unique_lock<std::shared_mutex>> locks_;
    };

    // Runs visit(record) with the record under `signature`, rebuilt after its guard was
    // released (the copy it reads is private); false when there is none.
    bool read(std::string_view signature, FunctionRef<void(const TransactionRecord&)> visit) const;
    bool contains(std::string_view signature) const;

    // Visits every record, one shard at a time under its read guard, in no defined order.
    // The record passed is rebuilt for each call: copy what must outlive it.
    void for_each(FunctionRef<void(const std::string& key, const TransactionRecord& record)> visit) const;

    // A record as it is kept, for a walk that writes it out without rebuilding it: the
    // signature's raw bytes (its text is their Base58), the addresses' texts, the status as
    // the TransactionStatus index (never Failed's).
    struct CompactView {
        const RawSignature& signature;
        const std::string& from;
        const std::string& to;
        std::uint8_t status;
        std::uint64_t amount;
        std::uint64_t fee;
        std::int64_t block_time;
        std::uint64_t slot;
    };
    // Visits every record as for_each does, the compact ones through `compact`.
    void for_each(FunctionRef<void(const CompactView& record)> compact,
                  FunctionRef<void(const std::string& key, const TransactionRecord& record)> other) const;

    // The signature of the transfer at `ref`; false when it was forgotten or replaced since.
    bool signature_at(TransferRef ref, RawSignature& signature) const;

    // Drops the transfer at `ref` for good: a look-up no longer finds it, a walk skips it,
    // and a chunk whose records are all forgotten is given back. Nothing when it is
    // already gone.
    void forget(TransferRef ref);

    // Sum of the shard counts: not one atomic snapshot.
    std::size_t size() const;
    // Slots in the shards' indexes, taken or free: what the indexes hold room for.
    std::size_t index_slots() const;
    // Slots in the shards' chunk lists, holding a chunk or not.
    std::size_t chunk_slots() const;

    // Room for about `count` records, spread over the shards.
    void reserve(std::size_t count);

    // How many records each shard had taken, for a revert that drops every record added
    // since. Taken and used only while no record is being added (the ledger's write gate
    // closed).
    using Mark = std::vector<std::uint64_t>;
    Mark mark() const;
    // Drops the records appended since `mark`: a shard appends to its end, so these are
    // its last ones, and the chunks they needed are given back but one. Records of the
    // plain map beside are left alone: no ledger operation adds one.
    void truncate(const Mark& mark);
    // Drops every record.
    void clear();

    // Starts every shard's numbering at `first`, as if that many records had been added to
    // each and forgotten: where a long run under a history limit gets, for the tests. Only
    // on an empty store.
    void number_from(std::uint64_t first);

private:
    struct Compact {
        RawSignature signature;
        const std::string* from;
        const std::string* to;
        std::uint64_t amount;
        std::uint64_t fee;
        std::int64_t block_time;
        std::uint64_t slot;
        std::uint8_t status;  // TransactionStatus's index, or `replaced`
    };
    static constexpr std::uint8_t replaced = 0xff;   // moved to the plain map by a later insert
    static constexpr std::uint8_t forgotten = 0xfe;  // dropped by forget(); its chunk may be gone
    static bool kept(const Compact& c) noexcept { return c.status < forgotten; }

    // An entry of a shard's index: the low 32 bits of the record's number and 32 bits of
    // its signature's hash, so that the index grows and probes without reading the records.
    struct Slot {
        std::uint32_t number;
        std::uint32_t hash;
    };
    struct Shard;
    struct Probe {
        const RawSignature* signature;
        std::uint32_t hash;
    };
    // The 32 bits kept are mixed again by the table (no `is_avalanching`).
    struct IndexHash {
        using is_transparent = void;
        std::size_t operator()(const Slot& s) const noexcept { return s.hash; }
        std::size_t operator()(const Probe& p) const noexcept { return p.hash; }
    };
    struct IndexEqual {
        using is_transparent = void;
        const Shard* shard;
        bool operator()(const Slot& a, const Slot& b) const noexcept { return a.number == b.number; }
        bool operator()(const Probe& p, const Slot& s) const noexcept;
        bool operator()(const Slot& s, const Probe& p) const noexcept { return (*this)(p, s); }
    };
    struct Shard {
        static constexpr std::size_t chunk_bits = 10;  // 1024 records, 120 KiB, per chunk
        // What 32 bits of a number can tell apart.
        static constexpr std::size_t max_chunks = std::size_t{1} << (32 - chunk_bits);
        Shard();
        // The record numbered `n`, or numbered anything with the same low 32 bits: the
        // chunk list's size divides 2^22, so the chunk is the same.
        Compact& at(std::uint64_t n) {
            return chunks[(n >> chunk_bits) & chunk_mask][n & ((std::uint64_t{1} << chunk_bits) - 1)];
        }
        const Compact& at(std::uint64_t n) const {
            return chunks[(n >> chunk_bits) & chunk_mask][n & ((std::uint64_t{1} << chunk_bits) - 1)];
        }
        // The number of the record from first_kept to used whose low 32 bits are `low`.
        std::optional<std::uint64_t> number_of(std::uint32_t low) const {
            const std::uint32_t offset = low - static_cast<std::uint32_t>(first_kept);
            if (offset >= used - first_kept) return std::nullopt;
            return first_kept + offset;
        }
        Compact* find(const RawSignature& signature, std::size_t hash);
        // Returns the record's number.
        std::uint64_t put(const Compact& record, std::size_t hash);
        void append(const Compact& record, std::size_t hash);
        std::unique_ptr<Compact[]> new_chunk();
        void grow_chunk_list();

        alignas(64) mutable std::shared_mutex mutex;
        // Chunk k (records k * 1024 on) at k modulo the list's size, a power of two that
        // grows to hold every chunk from first_kept's to used's: the list keeps the size of
        // the most chunks a shard held at once, not one slot for each it ever had.
        std::vector<std::unique_ptr<Compact[]>> chunks;
        std::size_t chunk_mask = 0;  // chunks.size() - 1 once there are chunks
        std::uint64_t used = 0;      // records taken, from the first
        std::size_t replaced_count = 0;
        // Records below `first_kept` are all forgotten, and the chunks wholly below it are
        // given back; forgotten_count counts the forgotten ones from first_kept on.
        std::uint64_t first_kept = 0;
        std::size_t forgotten_count = 0;
        // The last chunk forget gave back, for the next one append needs. Under a history
        // limit a shard takes a chunk for each one it forgets; were they freed and allocated
        // again, each worker's allocator arena would keep the 120 KiB blocks that others
        // freed into it and grow by the ones it gives out.
        std::unique_ptr<Compact[]> spare;
        boost::unordered_flat_set<Slot, IndexHash, IndexEqual> index;
    };

    static constexpr std::size_t max_shards = std::size_t{1} << 16;  // what two bytes can name
    static std::size_t hash_of(const RawSignature& signature) noexcept;
    // The shard from the signature's last two bytes (random, or chosen by fresh_signature);
    // within the shard, the index from the low 32 bits of the keyed hash.
    Shard& shard_for(const RawSignature& signature) const {
        return shards_[((std::size_t{signature[62]} << 8) | signature[63]) & (shard_count_ - 1)];
    }
    static void rebuild(const Compact& c, TransactionRecord& out);
    // visit(const Compact&) for every compact record in place, one shard at a time under
    // its read guard.
    template <class F>
    void walk_compact(F&& visit) const;
    // insert, insert_compact and forget, with the shard's lock taken or already held by a
    // Batch.
    void insert(std::string key, const TransactionRecord& record, bool lock_shard);
    TransferRef insert_compact(std::string_view text, const Compact& record, bool lock_shard);
    void forget(TransferRef ref, bool lock_shard);

    AddressPool& addresses_;
    std::size_t shard_count_;
    bool spread_ = false;
    std::unique_ptr<Shard[]> shards_;
    ShardedMap<std::string, TransactionRecord> others_;
    std::atomic<std::size_t> other_count_{0};
};

}  // namespace quiven
