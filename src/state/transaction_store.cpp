/*
 * Stores transaction records in shards picked by signature; each shard numbers its records in
 * order, keeps them in fixed-size chunks and finds them through an index of record numbers.
 * Records that do not fit the compact form live in others_, keyed by text, and a look-up tries the
 * compact side first. The held range runs from first_kept to used: forget moves its front and
 * truncate its back, which lets chunks be reused or freed. A shard's lock guards its index, chunks
 * and counts; a Batch holds every shard's lock and runs the same code with locking turned off.
 */
#include "state/transaction_store.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "state/base58.hpp"
#include "state/cpu_slot.hpp"
#include "state/identifiers.hpp"

namespace quiven {

std::size_t TransactionStore::hash_of(const RawSignature& signature) noexcept {
    return keyed_hash(signature.data(), signature.size());
}

bool TransactionStore::IndexEqual::operator()(const Probe& p, const Slot& s) const noexcept {
    return p.hash == s.hash &&
           std::memcmp(p.signature->data(), shard->at(s.number).signature.data(), p.signature->size()) == 0;
}

// A Slot holds only a number and hash bits, so the index compares signatures through this pointer
// to the shard. A Shard must therefore stay at one address all its life.
TransactionStore::Shard::Shard() : index(0, IndexHash{}, IndexEqual{this}) {}

TransactionStore::Compact* TransactionStore::Shard::find(const RawSignature& signature, std::size_t hash) {
    auto it = index.find(Probe{&signature, static_cast<std::uint32_t>(hash)});
    return it == index.end() ? nullptr : &at(it->number);
}

// A known signature is overwritten in place and keeps its number, so a TransferRef handed out
// earlier still leads to it; a new one is appended.
std::uint64_t TransactionStore::Shard::put(const Compact& record, std::size_t hash) {
    auto it = index.find(Probe{&record.signature, static_cast<std::uint32_t>(hash)});
    if (it != index.end()) {
        Compact& existing = at(it->number);
        if (existing.status == replaced) --replaced_count;
        existing = record;
        return *number_of(it->number);
    }
    const std::uint64_t n = used;
    append(record, hash);
    return n;
}

// Does no look-up: the caller must know that the signature is not indexed yet, and must hold the
// shard's lock.
void TransactionStore::Shard::append(const Compact& record, std::size_t hash) {
    // The chunk list is a ring. With two places and first_kept in chunk 5, chunk 6 fits (6 - 5 =
    // 1), while chunk 7 makes the list grow first, or it would land on chunk 5's place. An empty
    // list grows here too.
    if ((used >> chunk_bits) - (first_kept >> chunk_bits) >= chunks.size()) grow_chunk_list();
    // Empty when the record starts a chunk, or when forget gave the chunk back and a revert
    // cut back into it; a chunk a revert left past the end is taken as it is.
    std::unique_ptr<Compact[]>& chunk = chunks[(used >> chunk_bits) & chunk_mask];
    if (!chunk) chunk = new_chunk();
    const std::uint64_t n = used++;
    at(n) = record;
    index.insert(Slot{static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(hash)});
}

void TransactionStore::Shard::grow_chunk_list() {
    // Refused rather than numbered twice: 32 bits of a number would no longer name one record.
    if (chunks.size() == max_chunks) throw std::length_error("a transaction store shard holds 2^32 records");
    std::vector<std::unique_ptr<Compact[]>> grown(chunks.empty() ? 1 : 2 * chunks.size());
    const std::size_t mask = grown.size() - 1;
    // The chunks holding records from first_kept to used move to their new places; any
    // other is one a revert left, given back here.
    if (used > first_kept) {
        // Places change with the mask: chunks 3 and 4 sit at places 1 and 0 in a ring of two, but
        // at 3 and 0 in a ring of four.
        for (std::uint64_t k = first_kept >> chunk_bits; k <= (used - 1) >> chunk_bits; ++k) {
            grown[k & mask] = std::move(chunks[k & chunk_mask]);
        }
    }
    chunks = std::move(grown);
    chunk_mask = mask;
}

// Takes the chunk that forget set aside, if there is one. It is not cleared, so places at or past
// used must not be read before append writes them.
std::unique_ptr<TransactionStore::Compact[]> TransactionStore::Shard::new_chunk() {
    if (spare) return std::move(spare);
    return std::make_unique_for_overwrite<Compact[]>(std::size_t{1} << chunk_bits);
}

// The count is a power of two because fresh_signature masks with count minus one. Records keep
// pointers to interned addresses, so the pool must outlive the store.
TransactionStore::TransactionStore(AddressPool& addresses, std::size_t shard_count)
    : addresses_(addresses),
      shard_count_(std::bit_ceil(std::clamp<std::size_t>(shard_count, 1, max_shards))),
      shards_(std::make_unique<Shard[]>(shard_count_)),
      others_(shard_count_) {}

TransactionStore::~TransactionStore() = default;

void TransactionStore::fresh_signature(RawSignature& signature) const {
    // A lane is a group of up to four shards per processor: two workers running at once
    // on two cores append to different shards.
    // Seeded identifiers are used as they come: the processor that served a request must
    // not change the answer.
    if (identifiers_seeded()) {
        identifier_bytes(signature);
        return;
    }
    random_bytes(signature);
    if (spread_) return;
    const std::size_t lane = cpu_slot();
    const std::size_t group = std::min<std::size_t>(4, shard_count_);
    const std::size_t mask = shard_count_ - 1;
    const std::size_t drawn = (std::size_t{signature[62]} << 8) | signature[63];
    // The lane picks the group, the drawn bits a shard within it. With 16 shards, lane 2 and drawn
    // 0x1237: (2 * 4) & 15 = 8 and 0x1237 & 3 = 3 give shard 11, so chosen is 0x123B. The bits
    // above the mask stay as drawn.
    const std::size_t shard = ((lane * group) & mask) | (drawn & (group - 1));
    const std::size_t chosen = (drawn & ~mask) | shard;
    signature[62] = static_cast<std::uint8_t>(chosen >> 8);
    signature[63] = static_cast<std::uint8_t>(chosen);
}

TransferRef TransactionStore::add_confirmed(const RawSignature& signature, const std::string* from,
                                            const std::string* to, std::uint64_t amount, std::uint64_t fee,
                                            std::int64_t block_time, std::uint64_t slot) {
    constexpr std::uint8_t confirmed = 2;
    // Ties the stored number to the variant's order: moving StatusConfirmed stops the build here
    // instead of changing what stored records mean.
    static_assert(std::is_same_v<std::variant_alternative_t<confirmed, TransactionStatus>, StatusConfirmed>);
    const Compact record{signature, from, to, amount, fee, block_time, slot, confirmed};
    const std::size_t hash = hash_of(signature);
    Shard& s = shard_for(signature);
    std::unique_lock lock(s.mutex);
    // 64 fresh random bytes: no stored signature can be the same, so no look-up first.
    const auto number = static_cast<std::uint32_t>(s.used);
    s.append(record, hash);
    // The shard goes in the high half and the number's low 32 bits in the low half: record 5 of
    // shard 3 gives 0x300000005.
    return (TransferRef{static_cast<std::uint64_t>(&s - shards_.get())} << 32) | number;
}

bool TransactionStore::signature_at(TransferRef ref, RawSignature& signature) const {
    const std::size_t shard = ref >> 32;
    if (shard >= shard_count_) return false;
    const Shard& s = shards_[shard];
    std::shared_lock lock(s.mutex);
    const std::optional<std::uint64_t> number = s.number_of(static_cast<std::uint32_t>(ref));
    if (!number) return false;
    const Compact& c = s.at(*number);
    if (!kept(c)) return false;
    signature = c.signature;
    return true;
}

void TransactionStore::forget(TransferRef ref) { forget(ref, true); }

// lock_shard is false for calls from a Batch, which already holds every shard's lock and cannot
// take one twice. A ref whose record is no longer held or kept does nothing.
void TransactionStore::forget(TransferRef ref, bool lock_shard) {
    const std::size_t shard = ref >> 32;
    if (shard >= shard_count_) return;
    Shard& s = shards_[shard];
    std::unique_lock lock(s.mutex, std::defer_lock);
    if (lock_shard) lock.lock();
    const std::optional<std::uint64_t> number = s.number_of(static_cast<std::uint32_t>(ref));
    if (!number) return;
    Compact& c = s.at(*number);
    if (!kept(c)) return;
    s.index.erase(Probe{&c.signature, static_cast<std::uint32_t>(hash_of(c.signature))});
    c.status = forgotten;
    ++s.forgotten_count;
    // Transfers are forgotten oldest first, so the forgotten ones gather at the front of
    // the shard and their chunks can go back as soon as they are full of them.
    const std::uint64_t before = s.first_kept;
    // A replaced record stays: the index still leads to it.
    while (s.first_kept < s.used && s.at(s.first_kept).status == forgotten) {
        // forgotten_count covers only forgotten records from first_kept on. If record 1 is
        // forgotten before record 0, the count is 1; forgetting 0 raises it to 2, and this loop
        // brings it back to 0 with first_kept at 2.
        --s.forgotten_count;
        ++s.first_kept;
    }
    // Only chunks that first_kept has wholly passed are given up. One is set aside for new_chunk,
    // so a shard that forgets as it grows can reuse it.
    for (std::uint64_t k = before >> Shard::chunk_bits; k < (s.first_kept >> Shard::chunk_bits); ++k) {
        std::unique_ptr<Compact[]>& chunk = s.chunks[k & s.chunk_mask];
        if (s.spare) {
            chunk.reset();
        } else {
            s.spare = std::move(chunk);
        }
    }
}

void TransactionStore::insert(std::string key, const TransactionRecord& record) {
    insert(std::move(key), record, true);
}

// text must be the base58 form of signature: only the signature is stored, and text serves to drop
// a record of the same key from others_. from and to are stored as bare pointers, so the strings
// must outlive the record.
TransferRef TransactionStore::insert_compact(std::string_view text, const RawSignature& signature,
                                             const std::string* from, const std::string* to, std::uint8_t status,
                                             std::uint64_t amount, std::uint64_t fee, std::int64_t block_time,
                                             std::uint64_t slot) {
    return insert_compact(text, Compact{signature, from, to, amount, fee, block_time, slot, status}, true);
}

void TransactionStore::insert(std::string key, const TransactionRecord& record, bool lock_shard) {
    const std::optional<RawSignature> raw = decode_signature(key);
    // A compact record has one signature and a status number, and rebuild yields no StatusFailed.
    // A failed record, or one whose key is not its own signature, is therefore kept whole in
    // others_.
    const bool compact = raw && key == record.signature && !std::holds_alternative<StatusFailed>(record.status);
    if (compact) {
        insert_compact(
            key,
            Compact{*raw, addresses_.intern(record.from), addresses_.intern(record.to), record.amount, record.fee,
                    record.block_time, record.slot, static_cast<std::uint8_t>(record.status.index())},
            lock_shard);
        return;
    }
    if (raw) {
        // A compact record under the same key gives way to this one.
        const std::size_t hash = hash_of(*raw);
        Shard& s = shard_for(*raw);
        std::unique_lock lock(s.mutex, std::defer_lock);
        if (lock_shard) lock.lock();
        // The index still leads to the replaced record, so a later compact insert of this
        // signature reuses its place and number. The status check keeps it from being counted
        // twice.
        if (Compact* existing = s.find(*raw, hash); existing && existing->status != replaced) {
            existing->status = replaced;
            ++s.replaced_count;
        }
    }
    const bool added = !others_.contains(key);
    others_.insert(std::move(key), record);
    if (added) other_count_.fetch_add(1);
}

TransferRef TransactionStore::insert_compact(std::string_view text, const Compact& record, bool lock_shard) {
    const std::size_t hash = hash_of(record.signature);
    Shard& s = shard_for(record.signature);
    std::uint64_t number = 0;
    {
        std::unique_lock lock(s.mutex, std::defer_lock);
        if (lock_shard) lock.lock();
        number = s.put(record, hash);
    }
    // A key left on both sides would be counted twice by size() and for_each. A zero count spares
    // the look-up.
    if (other_count_.load(std::memory_order_relaxed) != 0 && others_.erase(text)) {
        other_count_.fetch_sub(1);
    }
    return (TransferRef{static_cast<std::uint64_t>(&s - shards_.get())} << 32) | static_cast<std::uint32_t>(number);
}

// Notes each shard's next number, one shard at a time. Records in others_ and changes made in
// place below the mark are not covered, so truncate does not undo them.
TransactionStore::Mark TransactionStore::mark() const {
    Mark mark(shard_count_);
    for (std::size_t i = 0; i < shard_count_; ++i) {
        std::shared_lock lock(shards_[i].mutex);
        mark[i] = shards_[i].used;
    }
    return mark;
}

void TransactionStore::truncate(const Mark& mark) {
    for (std::size_t i = 0; i < shard_count_ && i < mark.size(); ++i) {
        Shard& s = shards_[i];
        std::unique_lock lock(s.mutex);
        // Records below first_kept were forgotten for good (--history) and their chunks
        // may be gone: a revert cannot bring them back, and does not look at them.
        for (std::uint64_t n = s.used; n > mark[i] && n > s.first_kept; --n) {
            const Compact& record = s.at(n - 1);
            if (record.status == forgotten) {
                --s.forgotten_count;
                continue;
            }
            auto it = s.index.find(Probe{&record.signature, static_cast<std::uint32_t>(hash_of(record.signature))});
            if (it != s.index.end() && it->number == static_cast<std::uint32_t>(n - 1)) s.index.erase(it);
            if (record.status == replaced) --s.replaced_count;
        }
        const std::uint64_t held_from = s.first_kept, held_to = s.used;
        // A mark beyond used changes nothing. A mark below first_kept pulls both bounds down: used
        // 10, first_kept 8 and mark 5 leave both at 5, so size() does not wrap below zero.
        s.used = std::min(s.used, mark[i]);
        s.first_kept = std::min(s.first_kept, s.used);
        // One chunk more than needed stays, so that a suite reverting after each test does
        // not give back and take again the same chunk every time. The chunks below
        // held_from were given back already.
        if (held_to > held_from) {
            const std::uint64_t last = (held_to - 1) >> Shard::chunk_bits;
            // With used now in chunk 2 and last 6, chunks 4 to 6 are freed and chunk 3 stays.
            for (std::uint64_t k = std::max(held_from >> Shard::chunk_bits, (s.used >> Shard::chunk_bits) + 2);
                 k <= last; ++k) {
                s.chunks[k & s.chunk_mask].reset();
            }
        }
    }
}

// Numbering starts again from zero, so a TransferRef or Mark taken earlier must not be used
// afterwards: it could name a different record.
void TransactionStore::clear() {
    for (std::size_t i = 0; i < shard_count_; ++i) {
        Shard& s = shards_[i];
        std::unique_lock lock(s.mutex);
        s.index.clear();
        s.chunks.clear();
        s.chunk_mask = 0;
        s.spare.reset();
        s.used = 0;
        s.replaced_count = 0;
        s.first_kept = 0;
        s.forgotten_count = 0;
    }
    others_.clear();
    other_count_.store(0);
}

// The store must be empty: index and chunks are left alone, so records already held could drop out
// of the held range while the index still led to them.
void TransactionStore::number_from(std::uint64_t first) {
    for (std::size_t i = 0; i < shard_count_; ++i) {
        Shard& s = shards_[i];
        std::unique_lock lock(s.mutex);
        s.used = first;
        s.first_kept = first;
    }
}

// Locks are taken in shard order, so two batches cannot each hold one the other waits for. While a
// batch lives, its thread must go through it, since the store's own methods would lock a shard
// again.
TransactionStore::Batch::Batch(TransactionStore& store) : store_(store) {
    locks_.reserve(store.shard_count_);
    for (std::size_t i = 0; i < store.shard_count_; ++i) locks_.emplace_back(store.shards_[i].mutex);
}

// The extra one makes up for the remainder the division drops: 1000 records over 16 shards reserve
// 63 entries each.
void TransactionStore::Batch::reserve(std::size_t count) {
    for (std::size_t i = 0; i < store_.shard_count_; ++i)
        store_.shards_[i].index.reserve(count / store_.shard_count_ + 1);
}

void TransactionStore::Batch::insert(std::string key, const TransactionRecord& record) {
    store_.insert(std::move(key), record, false);
}

TransferRef TransactionStore::Batch::insert_compact(std::string_view text, const RawSignature& signature,
                                                    const std::string* from, const std::string* to, std::uint8_t status,
                                                    std::uint64_t amount, std::uint64_t fee, std::int64_t block_time,
                                                    std::uint64_t slot) {
    return store_.insert_compact(text, Compact{signature, from, to, amount, fee, block_time, slot, status}, false);
}

void TransactionStore::Batch::forget(TransferRef ref) { store_.forget(ref, false); }

void TransactionStore::rebuild(const Compact& c, TransactionRecord& out) {
    out.signature.clear();  // keeps its room: a walk over the store rebuilds into one record
    base58_append(out.signature, c.signature);
    out.from = *c.from;
    out.to = *c.to;
    // The numbers are the variant indexes that insert stored, so they must follow the order of
    // TransactionStatus; 2, confirmed, takes the default.
    switch (c.status) {
        case 0: out.status = StatusPending{}; break;
        case 1: out.status = StatusProcessing{}; break;
        case 3: out.status = StatusFinalized{}; break;
        default: out.status = StatusConfirmed{}; break;
    }
    out.amount = c.amount;
    out.fee = c.fee;
    out.block_time = c.block_time;
    out.slot = c.slot;
}

// A compact record is copied under the lock and rebuilt after its release, so neither the base58
// work nor visit holds up writers. For a record in others_, visit runs under that map's read lock
// and must not call back into the store.
bool TransactionStore::read(std::string_view signature, FunctionRef<void(const TransactionRecord&)> visit) const {
    if (const std::optional<RawSignature> raw = decode_signature(signature)) {
        const std::size_t hash = hash_of(*raw);
        Shard& s = shard_for(*raw);
        std::optional<Compact> copy;
        {
            std::shared_lock lock(s.mutex);
            if (const Compact* found = s.find(*raw, hash); found && kept(*found)) copy = *found;
        }
        if (copy) {
            TransactionRecord record;
            rebuild(*copy, record);
            visit(record);
            return true;
        }
    }
    if (other_count_.load(std::memory_order_relaxed) == 0) return false;
    return others_.read(signature, visit);
}

bool TransactionStore::contains(std::string_view signature) const {
    return read(signature, [](const TransactionRecord&) {});
}

// Goes shard by shard, in number order within each. visit runs under the shard's read lock, so it
// must not change the store; records added to shards already passed are missed.
template <class F>
void TransactionStore::walk_compact(F&& visit) const {
    for (std::size_t i = 0; i < shard_count_; ++i) {
        const Shard& s = shards_[i];
        std::shared_lock lock(s.mutex);
        for (std::uint64_t n = s.first_kept; n < s.used; ++n) {
            const Compact& c = s.at(n);
            if (kept(c)) visit(c);
        }
    }
}

void TransactionStore::for_each(
    FunctionRef<void(const std::string& key, const TransactionRecord& record)> visit) const {
    TransactionRecord record;  // reused, so its strings keep their room from one record to the next
    walk_compact([&](const Compact& c) {
        rebuild(c, record);
        visit(record.signature, record);
    });
    others_.for_each([&](const std::string& key, const TransactionRecord& r) { visit(key, r); });
}

void TransactionStore::for_each(
    FunctionRef<void(const CompactView& record)> compact,
    FunctionRef<void(const std::string& key, const TransactionRecord& record)> other) const {
    walk_compact([&](const Compact& c) {
        compact(CompactView{c.signature, *c.from, *c.to, c.status, c.amount, c.fee, c.block_time, c.slot});
    });
    others_.for_each(other);
}

std::size_t TransactionStore::size() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < shard_count_; ++i) {
        std::shared_lock lock(shards_[i].mutex);
        const Shard& s = shards_[i];
        // With used 10, first_kept 4, and one replaced and one forgotten record in that range, 4
        // are counted. Both counts must cover the held range only.
        n += s.used - s.first_kept - s.replaced_count - s.forgotten_count;
    }
    return n + others_.size();
}

std::size_t TransactionStore::index_slots() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < shard_count_; ++i) {
        std::shared_lock lock(shards_[i].mutex);
        n += shards_[i].index.bucket_count();
    }
    return n;
}

std::size_t TransactionStore::chunk_slots() const {
    std::size_t n = 0;
    for (std::size_t i = 0; i < shard_count_; ++i) {
        std::shared_lock lock(shards_[i].mutex);
        n += shards_[i].chunks.size();
    }
    return n;
}

void TransactionStore::reserve(std::size_t count) { Batch(*this).reserve(count); }

}  // namespace quiven
