/*
 * Tests the signature decoder, the transaction store and the address pool together. Transfers
 * enter the store either as whole records under a text key or as raw signature bytes with interned
 * address pointers, and both are read back by base58 text. Adding a raw transfer returns a
 * reference, which the forgetting tests keep in order of age to drop the oldest and to fetch
 * signatures back. Amounts usually follow the insertion index, so a record found in the wrong
 * place gives itself away. The last tests move a window of live transfers over many additions and
 * check that the index and the chunk list stop growing.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "state/address_pool.hpp"
#include "state/identifiers.hpp"
#include "state/transaction_store.hpp"

using namespace quiven;

namespace {

RawSignature random_signature() {
    RawSignature s;
    random_bytes(s);
    return s;
}

// Gives exactly `zeros` leading zero bytes: a random byte after them that happens to be 0 is set
// to 1, or the count would be one too high. With 64 the whole signature is zero and there is no
// byte left to adjust.
RawSignature with_leading_zeros(std::size_t zeros) {
    RawSignature s = random_signature();
    for (std::size_t i = 0; i < zeros && i < s.size(); ++i) s[i] = 0;
    if (zeros < s.size() && s[zeros] == 0) s[zeros] = 1;
    return s;
}

// The last three fields get fixed, distinct values, so swapped fields show up in a comparison; the
// negative one shows that a sign survives storage.
TransactionRecord record_of(std::string signature, std::string from, std::string to, TransactionStatus status,
                            std::uint64_t amount) {
    return TransactionRecord{std::move(signature), std::move(from), std::move(to), std::move(status), amount, 5, -7, 9};
}

// Flattens a record into one text for comparing. The status goes in as its variant index alone, so
// two failures with different reasons give the same line, and a reason has to be checked
// separately.
std::string line(const TransactionRecord& t) {
    return t.signature + "|" + t.from + "|" + t.to + "|" + std::to_string(t.status.index()) + "|" +
           std::to_string(t.amount) + "|" + std::to_string(t.fee) + "|" + std::to_string(t.block_time) + "|" +
           std::to_string(t.slot);
}

}  // namespace

TEST(DecodeSignature, RoundTripsEveryCountOfLeadingZeroBytes) {
    // Base58 writes each leading zero byte as a "1" of its own, so these counts try none, a few,
    // all but one and all 64 bytes.
    for (std::size_t zeros : {0u, 1u, 2u, 7u, 31u, 63u, 64u}) {
        const RawSignature bytes = with_leading_zeros(zeros);
        const std::string text = base58_encode(bytes);
        const auto decoded = decode_signature(text);
        ASSERT_TRUE(decoded) << zeros << " " << text;
        EXPECT_EQ(*decoded, bytes) << zeros;
    }
    for (int i = 0; i < 200; ++i) {
        const RawSignature bytes = random_signature();
        EXPECT_EQ(decode_signature(base58_encode(bytes)), bytes);
    }
}

TEST(DecodeSignature, RefusesEveryTextTheEncoderWouldNotWriteForSixtyFourBytes) {
    const std::string good = base58_encode(with_leading_zeros(0));
    // The largest 64-byte value, 2^512 - 1, has 88 base58 digits. It is the base for the two cases
    // that are too big by value or by length.
    const std::string max = base58_encode(RawSignature{[] {
        RawSignature s;
        s.fill(0xff);
        return s;
    }()});
    ASSERT_EQ(max.size(), 88u);
    struct Case {
        const char* name;
        std::string text;
    };
    // Each text breaks one rule. "z" is the highest digit, so putting it first passes 2^512
    // without changing the length. The swaps in the middle of `good` keep its length too,
    // including the two-byte non-ASCII letter that replaces two digits. The cases with leading 1s
    // decode to 65 or 63 bytes, since each "1" there stands for a whole zero byte.
    const Case cases[] = {
        {"empty", ""},
        {"short text of fewer bytes", "3yZe7d"},
        {"one byte short", base58_encode(std::vector<std::uint8_t>(63, 0x80))},
        {"one byte long", base58_encode(std::vector<std::uint8_t>(65, 0x80))},
        {"88 digits past 2^512", "z" + max.substr(1)},
        {"89 digits", "2" + max},
        {"letter outside the alphabet (0)", "0" + good.substr(1)},
        {"letter outside the alphabet (O)", good.substr(0, 10) + "O" + good.substr(11)},
        {"letter outside the alphabet (l)", good.substr(0, 10) + "l" + good.substr(11)},
        {"non-ASCII", good.substr(0, 10) + "\xc3\xa9" + good.substr(12)},
        {"extra leading 1", "1" + good},
        {"a leading 1 too few", base58_encode(with_leading_zeros(2)).substr(1)},
        {"sixty-five 1s", std::string(65, '1')},
        {"trailing space", good + " "},
    };
    for (const auto& c : cases) EXPECT_FALSE(decode_signature(c.text)) << c.name << ": " << c.text;
}

// `pool` must stay declared before `store`: members are built in declaration order, and the
// store's constructor takes the pool.
class Store : public ::testing::Test {
protected:
    AddressPool pool{4};
    TransactionStore store{pool, 4};

    // Copies the record inside the callback, so the result can be used after the read has ended. A
    // key that is not found leaves the optional empty.
    std::optional<TransactionRecord> get(const std::string& signature) {
        std::optional<TransactionRecord> copy;
        store.read(signature, [&](const TransactionRecord& r) { copy = r; });
        return copy;
    }

    // Walks the whole store into a sorted map that can be compared in one step, and fails if a key
    // is visited twice, as a record held in both forms would be.
    std::map<std::string, std::string> dump() {
        std::map<std::string, std::string> lines;
        store.for_each([&](const std::string& key, const TransactionRecord& t) {
            EXPECT_TRUE(lines.emplace(key, line(t)).second) << "twice: " << key;
        });
        return lines;
    }
};

// Every status and every kind of key reads back exactly as inserted, through read and
// for_each, whether it is held compact or in the plain map.
TEST_F(Store, EveryRecordReadsBackAsInserted) {
    const std::string canonical = base58_encode(random_signature());
    const std::string zeros = base58_encode(with_leading_zeros(3));
    const std::string other_key = base58_encode(random_signature());
    // Besides ordinary signatures, the keys include a short text, an empty one, and one whose
    // record carries a different signature. The last record is left blank because its signature
    // must equal a key generated in the same line; the loop below fills it in.
    const std::vector<std::pair<std::string, TransactionRecord>> records = {
        {canonical, record_of(canonical, "alice", "bob", StatusConfirmed{}, 1)},
        {zeros, record_of(zeros, "alice", "carol", StatusFinalized{}, 2)},
        {"p1", record_of("p1", "a", "b", StatusPending{}, 3)},
        {"", record_of("", "", "", StatusProcessing{}, 4)},
        {other_key, record_of("not-its-key", "a", "b", StatusConfirmed{}, 5)},
        {base58_encode(with_leading_zeros(0)), {}},
    };
    std::map<std::string, std::string> expected;
    // Taken by value, so the blank record can be filled in without touching `records`.
    for (auto [key, record] : records) {
        // The length test keeps the record under the empty key out, as its signature is empty too.
        if (key.size() > 80 && record.signature.empty()) {
            // The explicit length of 9 keeps the zero byte and what follows; without it the reason
            // would end after "no ".
            record = record_of(key, "x", "y", StatusFailed{std::string("no \0 luck", 9)}, 6);
        }
        store.insert(key, record);
        expected[key] = line(record);
    }
    EXPECT_EQ(store.size(), records.size());
    EXPECT_EQ(dump(), expected);
    for (const auto& [key, text] : expected) {
        auto got = get(key);
        ASSERT_TRUE(got) << key;
        EXPECT_EQ(line(*got), text) << key;
    }
    // The lines compared above hold just the status index, so the reason, with its zero byte, is
    // checked here.
    auto failed = get(records.back().first);
    ASSERT_TRUE(failed);
    ASSERT_TRUE(std::holds_alternative<StatusFailed>(failed->status));
    EXPECT_EQ(std::get<StatusFailed>(failed->status).reason, std::string("no \0 luck", 9));
    // Records are found by the key they were inserted under, not by their signature field, which
    // holds this text in one of them.
    EXPECT_FALSE(get("not-its-key"));
    EXPECT_FALSE(get(base58_encode(random_signature())));
}

// Replacing a record keeps one record under the key, wherever the old and the new one live.
TEST_F(Store, InsertReplacesAcrossBothForms) {
    const std::string key = base58_encode(random_signature());
    store.insert(key, record_of(key, "a", "b", StatusConfirmed{}, 1));
    // A stale copy left behind would show as a size of 2, as the old amount on reading, or as a
    // second visit in the walk, so all three are checked.
    store.insert(key, record_of(key, "a", "b", StatusFailed{"gone"}, 2));
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(get(key)->amount, 2u);
    EXPECT_EQ(dump().size(), 1u);

    // Goes back from a failed to a finalized status, so the replacement is tried in the other
    // direction as well.
    store.insert(key, record_of(key, "c", "d", StatusFinalized{}, 3));
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(line(*get(key)), line(record_of(key, "c", "d", StatusFinalized{}, 3)));
    EXPECT_EQ(dump().size(), 1u);

    store.insert(key, record_of(key, "e", "f", StatusPending{}, 4));
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(get(key)->from, "e");
}

TEST_F(Store, ConfirmedTransfersFromSeveralThreadsAreAllFound) {
    constexpr int threads = 4, per_thread = 3000;
    std::vector<std::vector<RawSignature>> made(threads);
    std::vector<std::thread> pool_threads;
    for (int t = 0; t < threads; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run.
        pool_threads.emplace_back([&, t] {
            // Each thread interns a sender of its own, but all four intern the same recipient, so
            // the pool is used concurrently too.
            const std::string* from = pool.intern("sender-" + std::to_string(t));
            const std::string* to = pool.intern("recipient");
            for (int i = 0; i < per_thread; ++i) {
                RawSignature signature;
                store.fresh_signature(signature);  // steered to this thread's shards, as a worker's are
                // `made` has its full size before the threads start, and each thread appends to
                // its own inner vector, so no lock is needed.
                made[t].push_back(signature);
                store.add_confirmed(made[t].back(), from, to, static_cast<std::uint64_t>(i), 4750, 11, 12);
            }
        });
    }
    for (auto& th : pool_threads) th.join();
    EXPECT_EQ(store.size(), static_cast<std::size_t>(threads * per_thread));
    for (int t = 0; t < threads; ++t) {
        // Samples every 97th transfer, 31 per thread; the amount equals the index, so a mix-up
        // between records would show.
        for (int i = 0; i < per_thread; i += 97) {
            auto got = get(base58_encode(made[t][i]));
            ASSERT_TRUE(got);
            EXPECT_EQ(got->from, "sender-" + std::to_string(t));
            EXPECT_EQ(got->to, "recipient");
            EXPECT_EQ(got->amount, static_cast<std::uint64_t>(i));
            EXPECT_TRUE(std::holds_alternative<StatusConfirmed>(got->status));
        }
    }
}

TEST(AddressPool, GivesOneLastingCopyPerAddress) {
    AddressPool pool(2);
    const std::string* a = pool.intern("alice");
    EXPECT_EQ(*a, "alice");
    // Compares pointers, not text: the same address must give the same copy, while one trailing
    // space makes it a different address.
    EXPECT_EQ(pool.intern(std::string("alice")), a);
    EXPECT_NE(pool.intern("alice "), a);
    EXPECT_EQ(*pool.intern(""), "");
    // Many more addresses after it must not move it.
    for (int i = 0; i < 5000; ++i) pool.intern("address-" + std::to_string(i) + std::string(40, 'x'));
    EXPECT_EQ(pool.intern("alice"), a);
    EXPECT_EQ(*a, "alice");
}

TEST(AddressPool, ConcurrentFirstUsesOfOneAddressShareOneCopy) {
    AddressPool pool(1);
    std::vector<const std::string*> seen(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string* first = nullptr;
            for (int i = 0; i < 2000; ++i) {
                // The four threads race through the same 2000 addresses, so first uses of one
                // address can collide.
                const std::string* p = pool.intern("hot-" + std::to_string(i));
                if (i == 0) first = p;
            }
            // Each thread writes its own slot, and the slots are read after the joins.
            seen[t] = first;
        });
    }
    for (auto& th : threads) th.join();
    for (const std::string* p : seen) EXPECT_EQ(p, seen[0]);
}

// Forgetting, as --history does it: oldest first, across shards, with chunks given back.
TEST(TransactionStoreForget, ForgottenTransfersAreGoneFromEveryReadAndTheRestStay) {
    AddressPool pool(4);
    TransactionStore store(pool, 4);
    const std::string* a = pool.intern("a");
    std::vector<RawSignature> signatures;
    std::vector<TransferRef> refs;
    // More than one chunk per shard, so that whole chunks are given back.
    for (int i = 0; i < 5000; ++i) {
        signatures.push_back(random_signature());
        // `signatures`, `refs` and the amounts share the index i, which lets the checks below tell
        // which transfer they are looking at.
        refs.push_back(store.add_confirmed(signatures.back(), a, a, static_cast<std::uint64_t>(i), 1, 2, 3));
    }
    // Forgets indexes 0 to 3999, which leaves 1000; the checks on 3999 and 4000 sit on both sides
    // of that border.
    for (int i = 0; i < 4000; ++i) store.forget(refs[i]);
    store.forget(refs[0]);  // twice: nothing more happens

    EXPECT_EQ(store.size(), 1000u);
    RawSignature read_back;
    EXPECT_FALSE(store.signature_at(refs[3999], read_back));
    ASSERT_TRUE(store.signature_at(refs[4000], read_back));
    EXPECT_EQ(read_back, signatures[4000]);
    EXPECT_FALSE(store.contains(base58_encode(signatures[0])));
    EXPECT_FALSE(store.contains(base58_encode(signatures[3999])));
    EXPECT_TRUE(store.contains(base58_encode(signatures[4000])));
    EXPECT_TRUE(store.contains(base58_encode(signatures[4999])));

    std::size_t walked = 0;
    store.for_each([&](const std::string&, const TransactionRecord& r) {
        // The amount is the insertion index, so a value under 4000 would be a forgotten transfer
        // still being walked.
        EXPECT_GE(r.amount, 4000u);
        ++walked;
    });
    EXPECT_EQ(walked, 1000u);

    // A forgotten signature can come back as a new record.
    store.insert(base58_encode(signatures[1]),
                 record_of(base58_encode(signatures[1]), "x", "y", StatusConfirmed{}, 77));
    EXPECT_TRUE(store.contains(base58_encode(signatures[1])));
    // The 1000 survivors plus the one that came back.
    EXPECT_EQ(store.size(), 1001u);
}

TEST(TransactionStoreForget, AWindowOfTheNewestTransfersMovingOverManyChunksKeepsEachReadableAndTheIndexItsRoom) {
    // As --history runs it: each transfer added past the window forgets the oldest, so the
    // shards take chunks and give them back (and reuse them) all along.
    AddressPool pool(2);
    TransactionStore store(pool, 2);
    const std::string* a = pool.intern("a");
    constexpr std::size_t window = 2000;
    std::deque<std::pair<RawSignature, TransferRef>> kept;
    std::vector<RawSignature> forgotten;
    std::size_t room = 0;
    for (std::uint64_t i = 0; i < 20 * window; ++i) {
        const RawSignature signature = random_signature();
        kept.emplace_back(signature, store.add_confirmed(signature, a, a, i, 1, 2, 3));
        // Adding comes before forgetting, so the store briefly holds window + 1 transfers, here
        // 2001.
        if (kept.size() > window) {
            store.forget(kept.front().second);
            forgotten.push_back(kept.front().first);
            kept.pop_front();
        }
        // Taken when the window is first full and nothing has been forgotten yet, so it is the
        // room that 2000 live transfers needed.
        if (i + 1 == window) room = store.index_slots();
    }

    EXPECT_EQ(store.size(), window);
    // Of 40000 transfers the last 2000 stay, so the oldest one kept has amount 38000 and each
    // later one is one higher.
    std::uint64_t amount = 20 * window - window;
    for (const auto& [signature, ref] : kept) {
        TransactionRecord record;
        ASSERT_TRUE(store.read(base58_encode(signature), [&](const TransactionRecord& r) { record = r; }));
        EXPECT_EQ(record.amount, amount++);
        RawSignature at_ref;
        ASSERT_TRUE(store.signature_at(ref, at_ref));
        EXPECT_EQ(at_ref, signature);
    }
    for (std::size_t i = 0; i < forgotten.size(); i += 97) EXPECT_FALSE(store.contains(base58_encode(forgotten[i])));
    // An index emptied as fast as it is filled stays the size its first window gave it.
    EXPECT_LE(store.index_slots(), room);
}

TEST(TransactionStoreForget, TheChunkListKeepsItsSizeOverManyChunkTurnovers) {
    // Each shard holds about two chunks' worth of the newest transfers while it takes and
    // gives back hundreds of chunks: its chunk list stays the size that window needed.
    AddressPool pool(2);
    TransactionStore store(pool, 2);
    const std::string* a = pool.intern("a");
    constexpr std::size_t window = 4096;
    constexpr std::size_t chunk = 1024;
    std::deque<std::pair<RawSignature, TransferRef>> kept;
    std::size_t slots = 0;
    // Adds 614400 transfers, 300 chunks' worth for each of the two shards.
    for (std::uint64_t i = 0; i < 300 * chunk * 2; ++i) {
        RawSignature signature = random_signature();
        signature[63] = static_cast<std::uint8_t>(i % 2);  // the shards take turns
        kept.emplace_back(signature, store.add_confirmed(signature, a, a, i, 1, 2, 3));
        if (kept.size() > window) {
            store.forget(kept.front().second);
            kept.pop_front();
        }
        // Measured after 20480 transfers, ten chunks per shard: the window of 4096 has long been
        // full and chunks have already been turned over, so the list has reached its lasting size.
        if (i + 1 == 10 * chunk * 2) slots = store.chunk_slots();
    }
    // Shows that the measurement was taken; `slots` starts at 0.
    EXPECT_GT(slots, 0u);
    EXPECT_EQ(store.chunk_slots(), slots);
    EXPECT_EQ(store.size(), window);
    // The step is odd, so the samples alternate between transfers of the two shards.
    for (std::size_t k = 0; k < kept.size(); k += 61) {
        RawSignature at_ref;
        ASSERT_TRUE(store.signature_at(kept[k].second, at_ref));
        EXPECT_EQ(at_ref, kept[k].first);
        EXPECT_TRUE(store.contains(base58_encode(kept[k].first)));
    }
}
