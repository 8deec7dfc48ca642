/*
 * Exercises saving and loading of a ledger, both as bytes in memory and as a file on disk, along
 * with the books that account for its lamports. Most tests build a ledger through its public
 * operations and direct inserts into its maps, encode it, decode the result and compare canonical
 * text dumps of the two. The refusal tests instead patch the encoded bytes by hand and compare the
 * error message. Such a patch has to be followed by recomputed checksums, payload first and header
 * second, when the test aims at a check that lies behind them. The helpers therefore repeat the
 * byte layout and must change together with the format.
 */
#include "state/ledger_snapshot.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>
#include <zlib.h>

#include "ledger_seed.hpp"
#include "state/constants.hpp"
#include "state/identifiers.hpp"
#include "state/state_file.hpp"

using namespace quiven;

namespace {

// A failed status is the one whose text is shown; the others are told apart by their position in
// the variant, so reordering the variant changes the dump but not the comparison of two dumps.
std::string status_text(const TransactionStatus& status) {
    if (const auto* failed = std::get_if<StatusFailed>(&status)) return "Failed:" + failed->reason;
    return std::to_string(status.index());
}

// Every record and counter of a ledger in one canonical text (maps sorted by key), so two
// ledgers compare equal exactly when they hold the same data.
std::string dump(LedgerState& state) {
    const auto& s = LedgerStateTestAccess::maps(state);
    // The letter in front of each key keeps the kinds of record apart, so an account and a token
    // account under the same key do not overwrite each other's line. Sorting removes the iteration
    // order of the maps, which may differ between a ledger and its loaded copy.
    std::map<std::string, std::string> lines;
    s.accounts.for_each([&](const std::string& k, const Account& a) {
        lines["A " + k] =
            fmt::format("{}|{}|{}|{}|{}|{}", a.address, a.owner, a.data, a.lamports, a.rent_epoch, a.executable);
    });
    auto tx = [](const TransactionRecord& t) {
        return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", t.signature, t.from, t.to, status_text(t.status), t.amount, t.fee,
                           t.block_time, t.slot);
    };
    s.transactions.for_each([&](const std::string& k, const TransactionRecord& t) { lines["T " + k] = tx(t); });
    s.pending_transactions.for_each([&](const std::string& k, const TransactionRecord& t) { lines["P " + k] = tx(t); });
    s.blocks.for_each([&](const std::uint64_t& k, const Block& b) {
        lines[fmt::format("B {}", k)] =
            fmt::format("{}|{}|{}|{}|{}|{}|{}", b.slot, b.blockhash, b.previous_blockhash, b.parent_slot, b.block_time,
                        b.tx_count, fmt::join(b.transactions, ","));
    });
    s.token_mints.for_each([&](const std::string& k, const TokenMint& m) {
        lines["M " + k] = fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", m.mint, m.mint_authority, m.name, m.symbol,
                                      m.uri.value_or("<none>"), m.freeze_authority.value_or("<none>"), m.supply,
                                      m.is_initialized, m.decimals);
    });
    s.token_accounts.for_each([&](const std::string& k, const TokenAccount& t) {
        lines["K " + k] = fmt::format("{}|{}|{}|{}", t.address, t.mint, t.owner, t.amount);
    });
    std::ostringstream out;
    out << state.slot << ' ' << state.block_height << ' ' << state.transaction_count << '\n';
    out << "books " << state.books.airdrops << ' ' << state.books.fees << ' ' << state.books.charges << ' '
        << state.books.debits << '\n';
    for (const auto& [k, v] : lines) out << k << " = " << v << '\n';
    return out.str();
}

// A small ledger that uses every kind of record and every variant of the fields that vary.
std::shared_ptr<LedgerState> varied_ledger() {
    // The operations run first because they keep the books themselves. The airdrop and the two
    // transfers bring transaction_count to 3, which the round-trip test expects; the records
    // inserted directly below do not move that counter.
    auto s = LedgerState::new_state();
    s->airdrop("alice", 5'000'000);
    s->process_transaction(TransferRequest{genesis_address, "bob", 1234, std::nullopt});
    s->process_transaction(TransferRequest{"alice", "carol", 10, 0});
    s->create_token(CreateTokenRequest{"Gold", "GLD", 6, 1000, "alice", "https://x/y.json", "freezer"});
    // The opposite extreme of the token before it: empty texts, zero decimals and supply, both
    // optionals absent, and an owner that has no account in this ledger.
    s->create_token(CreateTokenRequest{"", "", 0, 0, "nobody", std::nullopt, std::nullopt});
    auto& maps = LedgerStateTestAccess::maps(*s);
    maps.token_accounts.insert("bob-mint1", TokenAccount{"bob-mint1", "mint1", "bob", 77});
    // The explicit length 9 carries the zero byte inside the reason, where a plain literal would
    // end after "no ". The negative block time checks that the sign survives the trip.
    maps.pending_transactions.insert(
        "p1", TransactionRecord{"p1", "a", "b", StatusFailed{std::string("no \0 luck", 9)}, 1, 2, -3, 4});
    maps.transactions.insert("f1", TransactionRecord{"f1", "a", "b", StatusFinalized{}, 5, 6, 7, 8});
    maps.blocks.insert(9, Block{9, "h9", "h8", 8, 1700000003, 2, {"s1", "s2"}});
    // The data holds a zero byte and 0xff, which is not valid UTF-8, because account data is raw
    // bytes. Its 42 lamports come from no operation, so the airdrop total must grow by 42 as well,
    // or decode would refuse the ledger for books that do not balance.
    maps.accounts.insert("data", Account{"data", "program", std::string("\x00\xff\x01", 3), 42, 7, true});
    s->books.airdrops.fetch_add(42);  // laid straight into the map: its lamports enter the books here
    // Slot and block height get different values, so a loader that swapped the two would show up
    // in the dump.
    s->slot.store(11);
    s->block_height.store(12);
    return s;
}

// Reports the decoder's message as a test failure but does not stop the caller, since ADD_FAILURE
// is not fatal. Callers must therefore check the pointer with ASSERT_TRUE before they use it.
std::shared_ptr<LedgerState> decoded(std::string_view bytes) {
    auto result = LedgerSnapshot::decode(bytes);
    if (!result) {
        ADD_FAILURE() << result.error();
        return nullptr;
    }
    return *result;
}

// Bytes that load by mistake give "<loaded>", which matches none of the expected messages, so a
// missing refusal fails the comparison instead of passing unnoticed.
std::string error_of(std::string_view bytes) {
    auto result = LedgerSnapshot::decode(bytes);
    return result ? "<loaded>" : result.error();
}

// Copies the value in the byte order of the host, and by memcpy so that the offset needs no
// alignment. The four bytes from `at` must already exist; the string is not grown.
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }

// Rewrites the header checksum after a test changed a header field on purpose.
void reseal_header(std::string& bytes) {
    // The header checksum sits at offset 28 and covers the 28 bytes before it: magic, version,
    // flags, payload length and payload checksum.
    put_u32(bytes, 28, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), 28)));
}

// Rewrites the payload length and both checksums after a test changed the payload on purpose,
// as someone editing a file by hand would.
void reseal(std::string& bytes) {
    // The order matters: the length at 16 and the payload checksum at 24 both lie within the range
    // the header checksum covers, so the header is sealed last. The string must hold a full
    // header, or the subtraction wraps round.
    const std::uint64_t size = bytes.size() - LedgerSnapshot::header_size;
    std::memcpy(bytes.data() + 16, &size, 8);
    put_u32(bytes, 24,
            static_cast<std::uint32_t>(
                crc32(0, reinterpret_cast<const Bytef*>(bytes.data()) + 32, static_cast<uInt>(size))));
    reseal_header(bytes);
}

std::string u64_bytes(std::uint64_t value) { return std::string(reinterpret_cast<const char*>(&value), 8); }

// A text is stored as a four-byte length followed by its bytes, without a terminator: "bob" takes
// 4 + 3 = 7 bytes. The offsets in the damage cases below are counted from this.
std::string text_bytes(std::string_view text) {
    const auto size = static_cast<std::uint32_t>(text.size());
    return std::string(reinterpret_cast<const char*>(&size), 4).append(text);
}

// An account record as the file lays it out.
std::string account_bytes(const Account& a) {
    // The last three fields have a fixed size, 8 + 8 + 1 = 17 bytes, so the lamports start 17
    // bytes before the end of a record however long its texts are.
    return text_bytes(a.address) + text_bytes(a.owner) + text_bytes(a.data) + u64_bytes(a.lamports) +
           u64_bytes(a.rent_epoch) + std::string(1, a.executable ? '\1' : '\0');
}

// The accounts section's record count follows the three counters.
constexpr std::size_t accounts_count_at = LedgerSnapshot::header_size + 24;

void add_to_u64(std::string& bytes, std::size_t at, std::int64_t delta) {
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data() + at, 8);
    // The cast makes a negative delta wrap modulo 2^64, so adding -1 lowers the stored value by
    // one.
    value += static_cast<std::uint64_t>(delta);
    std::memcpy(bytes.data() + at, &value, 8);
}

std::optional<Account> account_of(const LedgerState& state, const std::string& address) {
    std::optional<Account> copy;
    // The account is copied inside the callback, so the result does not depend on the record
    // staying in place afterwards. It stays empty if the callback is not called.
    state.read_account(address, [&](const Account& a) { copy = a; });
    return copy;
}

// genesis supply + airdrops = balances + fees + charges + debits, with the balances summed
// from the accounts themselves.
void expect_books_balance(LedgerState& state) {
    // The sum is kept in 64 bits and may wrap when a test drives a balance to the maximum. The
    // airdrop total wraps in the same way, so the two sides still agree modulo 2^64.
    std::uint64_t balances = 0;
    LedgerStateTestAccess::maps(state).accounts.for_each(
        [&](const std::string&, const Account& a) { balances += a.lamports; });
    EXPECT_EQ(total_supply_lamports + state.books.airdrops,
              balances + state.books.fees + state.books.charges + state.books.debits);
}

// Every transfer of `original` is found in `loaded` by its signature, whole: a walk over the
// records would not notice one put where a look-up does not search.
void expect_every_transfer_found(const LedgerState& original, LedgerState& loaded) {
    std::size_t checked = 0;
    // The cast serves only to reach the maps of a const ledger; the walk reads them and changes
    // nothing.
    LedgerStateTestAccess::maps(const_cast<LedgerState&>(original))
        .transactions.for_each([&](const std::string& key, const TransactionRecord& t) {
            std::optional<TransactionRecord> found;
            loaded.read_transaction(key, [&](const TransactionRecord& r) { found = r; });
            // Inside the lambda a failed ASSERT leaves only this one visit, and the walk goes on.
            // The record is then not counted, so the comparison of `checked` at the end fails too.
            ASSERT_TRUE(found) << key;
            EXPECT_EQ(found->signature, t.signature);
            EXPECT_EQ(found->from, t.from);
            EXPECT_EQ(found->to, t.to);
            EXPECT_EQ(found->amount, t.amount);
            EXPECT_EQ(found->status.index(), t.status.index());
            ++checked;
        });
    // Guards against a walk that visits too few records, which would otherwise pass with nothing
    // compared.
    EXPECT_EQ(checked, original.transaction_record_count());
}

}  // namespace

TEST(LedgerSnapshot, RoundTripKeepsEveryRecordAndCounter) {
    auto original = varied_ledger();
    SnapshotSummary summary;
    const std::string bytes = LedgerSnapshot::encode(*original, &summary);
    EXPECT_EQ(summary.accounts, original->account_count());
    EXPECT_EQ(summary.transactions, original->transaction_record_count());
    EXPECT_EQ(summary.bytes, bytes.size());

    auto loaded = decoded(bytes);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(dump(*loaded), dump(*original));
    // One airdrop and two transfers. An airdrop raises this counter without leaving a transaction
    // record, which the test under load relies on to count airdrops.
    EXPECT_EQ(loaded->transaction_count, 3u);
}

// Stored transfers are read straight into the store's compact form when they fit it; a
// record under a well-formed signature that does not fit (a failed one), and records of
// every other status, must come back exactly as they went in.
TEST(LedgerSnapshot, TransfersOfEveryStatusUnderRealSignaturesRoundTrip) {
    auto original = varied_ledger();
    auto& maps = LedgerStateTestAccess::maps(*original);
    const std::vector<TransactionStatus> statuses = {StatusPending{}, StatusProcessing{}, StatusConfirmed{},
                                                     StatusFinalized{}, StatusFailed{"out of lamports"}};
    for (std::size_t i = 0; i < statuses.size(); ++i) {
        std::array<std::uint8_t, 64> raw{};
        // Each round fills the 64 bytes with another value, 0x40 to 0x44, so the five signatures
        // are distinct and still decode to the full length of a real one.
        raw.fill(static_cast<std::uint8_t>(0x40 + i));
        raw[0] = static_cast<std::uint8_t>(i);  // 0 gives a leading "1" in the text
        const std::string signature = base58_encode(raw);
        // Amount, block time and slot all depend on i, so a record stored under a neighbour's
        // signature would differ in more than its status.
        maps.transactions.insert(signature, TransactionRecord{signature, "alice", "carol", statuses[i], i + 1, 5000,
                                                              static_cast<std::int64_t>(i), 100 + i});
    }
    auto loaded = decoded(LedgerSnapshot::encode(*original));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(dump(*loaded), dump(*original));
    EXPECT_EQ(loaded->transaction_record_count(), original->transaction_record_count());
    // The dump walks the maps, while this looks each record up by its key; a record placed in the
    // wrong spot could pass the first and fail the second.
    expect_every_transfer_found(*original, *loaded);
}

// The smallest ledger the program starts from, with no transaction, block or token mint, so those
// sections are written and read with a count of zero.
TEST(LedgerSnapshot, GenesisLedgerRoundTrips) {
    auto original = LedgerState::new_state();
    auto loaded = decoded(LedgerSnapshot::encode(*original));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(dump(*loaded), dump(*original));
}

TEST(LedgerSnapshot, LoadedLedgerKeepsWorking) {
    auto original = varied_ledger();
    auto loaded = decoded(LedgerSnapshot::encode(*original));
    ASSERT_TRUE(loaded);
    // Equal dumps show that the data came back; this shows that the loaded ledger can also be
    // changed. Alice's stored balance must cover 100 lamports and the default fee, and the counter
    // must go on from the loaded 3 to 4.
    auto outcome = loaded->process_transaction(TransferRequest{"alice", "dave", 100, std::nullopt});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(loaded->get_balance("dave"), 100u);
    EXPECT_EQ(loaded->transaction_count, 4u);
}

// One way to spoil an encoded ledger and the message it must give. `apply` is a plain function
// pointer, so the lambdas in the tables cannot capture anything.
struct Damage {
    const char* name;
    void (*apply)(std::string& bytes);
    const char* expected;  // the whole message, or its start when it ends with "..."
};

class LedgerSnapshotRefuses : public ::testing::TestWithParam<Damage> {};

TEST_P(LedgerSnapshotRefuses, DamagedBytesWithOneLine) {
    // Each case starts from a fresh encoding and edits it in place. Nothing is resealed here: a
    // case that must get past the header checksum does that itself.
    std::string bytes = LedgerSnapshot::encode(*varied_ledger());
    GetParam().apply(bytes);
    const std::string error = error_of(bytes);
    std::string expected = GetParam().expected;
    // The dots mark a message whose tail holds sizes or checksums that depend on the encoded
    // ledger, so only the part before them is compared.
    if (expected.ends_with("...")) {
        expected.resize(expected.size() - 3);
        EXPECT_TRUE(error.starts_with(expected)) << error;
    } else {
        EXPECT_EQ(error, expected);
    }
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

// The cases also fix the order of the checks. Five bytes of a right magic count as truncated,
// while the three bytes of "{}\n" count as the wrong type, so the magic is compared as far as it
// goes before the length is judged. An added byte is reported as such and not as a checksum
// mismatch, so the stored length is compared with the real one before the payload is summed.
INSTANTIATE_TEST_SUITE_P(
    Cases, LedgerSnapshotRefuses,
    ::testing::Values(
        Damage{"Empty", [](std::string& b) { b.clear(); }, "truncated: the file is empty"},
        Damage{"InsideMagic", [](std::string& b) { b.resize(5); }, "truncated: 5 of the 32 header bytes"},
        Damage{"InsideHeader", [](std::string& b) { b.resize(31); }, "truncated: 31 of the 32 header bytes"},
        Damage{"HeaderOnly", [](std::string& b) { b.resize(32); }, "truncated: 0 of ..."},
        Damage{"LastByteMissing", [](std::string& b) { b.pop_back(); }, "truncated: ..."},
        Damage{"ByteAppended", [](std::string& b) { b.push_back('x'); },
               "corrupted: 1 bytes after the end of the data"},
        Damage{"PayloadByteFlipped", [](std::string& b) { b[b.size() / 2] ^= 0x10; },
               "corrupted: checksum mismatch (stored ..."},
        Damage{"LengthFieldChanged", [](std::string& b) { b[16] ^= 0x01; }, "corrupted: header checksum mismatch"},
        Damage{"UnknownFlags",
               [](std::string& b) {
                   // Resealing lets the changed flags get past the header checksum; without it the
                   // answer would be a checksum mismatch and the flag check would not be reached.
                   put_u32(b, 12, 4);
                   reseal_header(b);
               },
               "corrupted: unknown header flags 0x4"},
        Damage{"NewerVersion",
               [](std::string& b) {
                   put_u32(b, 8, 4);
                   reseal_header(b);
               },
               "written by a newer version (state format 4; this program reads format 3)"},
        Damage{"NewerVersionShortFile",
               [](std::string& b) {
                   // Twelve bytes hold just the magic and the version. The answer must still name
                   // the newer version rather than a truncated file, so the version is judged
                   // before the rest of the header is required.
                   put_u32(b, 8, 7);
                   b.resize(12);
               },
               "written by a newer version (state format 7; this program reads format 3)"},
        Damage{"VersionZero",
               [](std::string& b) {
                   // Formats start at 1, so zero counts as corruption and not as an older file.
                   put_u32(b, 8, 0);
                   reseal_header(b);
               },
               "corrupted: state format 0 does not exist"},
        Damage{"OtherFileType", [](std::string& b) { b = "PK\x03\x04 a zip file, not a ledger"; },
               "not a state file: wrong magic number"},
        Damage{"TextFile", [](std::string& b) { b = "{}\n"; }, "not a state file: wrong magic number"}),
    [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST(LedgerSnapshot, RecordsThatDoNotParseAreRefusedEvenWithAValidChecksum) {
    // A payload written by a faulty writer: counters, then an accounts section that claims
    // one record and ends. The checksums are right, so only the record reader can tell.
    std::string payload(24, '\0');
    const std::uint64_t one = 1;
    payload.append(reinterpret_cast<const char*>(&one), 8);
    // A text that claims five bytes and has two.
    const std::uint32_t five = 5;
    payload.append(reinterpret_cast<const char*>(&five), 4);
    payload.append("ab");
    std::string bytes(LedgerSnapshot::magic, 8);
    // The oldest format is enough here, because the accounts section is refused before anything
    // behind it is read.
    const std::uint32_t version = 1, flags = 0;
    const std::uint64_t size = payload.size();
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(payload.data()), payload.size()));
    bytes.append(reinterpret_cast<const char*>(&version), 4);
    bytes.append(reinterpret_cast<const char*>(&flags), 4);
    bytes.append(reinterpret_cast<const char*>(&size), 8);
    bytes.append(reinterpret_cast<const char*>(&crc), 4);
    // Holds the place of the header checksum, which reseal_header then writes at offset 28. The
    // header must be a full 32 bytes before that call.
    bytes.append(4, '\0');
    reseal_header(bytes);
    bytes += payload;
    EXPECT_EQ(error_of(bytes), "corrupted: record 1 of 1 in the accounts section is unreadable");
}

// Writers run flat out while snapshots are taken; every snapshot must balance exactly:
// genesis plus airdrops equals the balances plus the fees plus the token-creation charges.
TEST(LedgerSnapshot, EverySnapshotTakenUnderLoadConservesLamports) {
    constexpr std::uint64_t airdrop_lamports = 1'000'000'000;
    constexpr unsigned operations_per_writer = 20000;
    // The check below works from the records alone and does not use the stored books, so it would
    // catch a snapshot that mixed two moments even if its books had been adjusted to fit.
    auto state = LedgerState::new_state();
    std::atomic<int> running{3};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&, t] {
            const std::string mine = "writer-" + std::to_string(t);
            for (unsigned i = 0; i < operations_per_writer; ++i) {
                // Picks one of the other two writers and never the writer itself: for t = 2 an
                // even i gives (2 + 1) % 3 = 0 and an odd i gives (2 + 2) % 3 = 1.
                const std::string other = "writer-" + std::to_string((t + 1 + i % 2) % 3);
                switch (i % 16) {
                    // Each writer airdrops to itself in its very first step, so it has lamports
                    // before its own transfers in case 2 begin.
                    case 0: state->airdrop(mine, airdrop_lamports); break;
                    // Genesis pays for the tokens, since the check counts one full creation fee
                    // for each mint; a payer who ran short would be charged less and upset the
                    // sum.
                    case 1: state->create_token(CreateTokenRequest{"T", "T", 0, 1, genesis_address, {}, {}}); break;
                    case 2: state->process_transaction(TransferRequest{mine, other, 1 + i % 1000, std::nullopt}); break;
                    default:
                        state->process_transaction(TransferRequest{genesis_address, other, 1 + i % 1000, std::nullopt});
                }
            }
            --running;
        });
    }
    int rounds = 0;
    // At least a few snapshots, most of them while the writers are busy.
    while (running.load() > 0 || rounds < 3) {
        ++rounds;
        auto loaded = decoded(LedgerSnapshot::encode(*state));
        ASSERT_TRUE(loaded);
        // Wider than 64 bits, so that no sum can wrap and hide a difference.
        unsigned __int128 balances = 0, fees = 0;
        const auto& maps = LedgerStateTestAccess::maps(*loaded);
        maps.accounts.for_each([&](const std::string&, const Account& a) { balances += a.lamports; });
        std::uint64_t stored = 0;
        maps.transactions.for_each([&](const std::string&, const TransactionRecord& t) {
            fees += t.fee;
            ++stored;
        });
        // Transfers raise the counter and leave a record, airdrops only raise the counter, so the
        // difference is the number of airdrops. This holds only if the snapshot takes the counter
        // and the records at the same moment.
        const std::uint64_t airdrops = loaded->transaction_count - stored;
        const unsigned __int128 charges =
            static_cast<unsigned __int128>(loaded->mint_count()) * token_creation_fee_lamports;
        const unsigned __int128 in = static_cast<unsigned __int128>(total_supply_lamports) +
                                     static_cast<unsigned __int128>(airdrops) * airdrop_lamports;
        // The difference is printed as a signed number: negative means that the snapshot holds
        // more lamports than ever entered.
        ASSERT_TRUE(in == balances + fees + charges)
            << "round " << rounds << ": off by " << static_cast<std::int64_t>(in - balances - fees - charges);
    }
    for (auto& w : writers) w.join();
}

// Gives each test an empty directory of its own. The process id and the test name in its path keep
// parallel runs apart.
class StateFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir =
            std::filesystem::temp_directory_path() / ("quiven-state-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that ended early may have left a directory of the same name, and the test that
        // lists the directory needs it empty.
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::filesystem::path dir;
};

TEST_F(StateFile, SaveThenLoadGivesTheSameLedgerAndLeavesNoTemporaryFile) {
    auto original = varied_ledger();
    const std::string path = (dir / "ledger.qvs").string();
    ASSERT_EQ(save_state_file(*original, path), std::nullopt);
    // A second save replaces the first.
    original->airdrop("late", 1);
    ASSERT_EQ(save_state_file(*original, path), std::nullopt);

    auto result = load_state_file(path);
    ASSERT_TRUE(result) << result.error();
    auto loaded = *result;
    ASSERT_TRUE(loaded);
    EXPECT_EQ(dump(*loaded), dump(*original));

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    // The listing must hold the state file and nothing else, so the name ending in ".tmp" that a
    // save writes to first must be gone after a successful save.
    EXPECT_EQ(names, std::vector<std::string>{"ledger.qvs"});
}

// A file of several megabytes is mapped rather than read: it loads the same, and damage
// to its last byte is caught as in a small one.
TEST_F(StateFile, LargeFileLoadsTheSameAndDamageIsStillRefused) {
    auto original = varied_ledger();
    // Each holder sends 60 transfers of at most 12,000 lamports plus the fee, so a billion
    // lamports is ample and no transfer fails for lack of funds.
    for (int i = 0; i < 200; ++i) original->airdrop("holder-" + std::to_string(i), 1'000'000'000);
    for (int i = 0; i < 12'000; ++i) {
        // Sender and recipient are never the same: they would have to satisfy 6i + 1 = 0 modulo
        // 200, but 6i + 1 is odd. The amount grows with i, so no two transfers are alike.
        ASSERT_TRUE(original->process_transaction(TransferRequest{"holder-" + std::to_string(i % 200),
                                                                  "holder-" + std::to_string((i * 7 + 1) % 200),
                                                                  1 + static_cast<std::uint64_t>(i), std::nullopt}));
    }
    const std::string path = (dir / "ledger.qvs").string();
    ASSERT_EQ(save_state_file(*original, path), std::nullopt);
    // Makes sure that the file really is large; with a more compact format the test could
    // otherwise slip below a megabyte and no longer cover what it is for.
    ASSERT_GT(std::filesystem::file_size(path), 1u << 20);

    auto result = load_state_file(path);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(dump(**result), dump(*original));
    expect_every_transfer_found(*original, **result);

    {
        // Opening for both reading and writing keeps the contents, where writing alone would empty
        // the file. The enclosing block closes the stream, so the changed byte has reached the
        // file before it is loaded.
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(-1, std::ios::end);
        const char last = static_cast<char>(f.get());
        // Reading the byte moved the position past it, and a file stream also needs a seek between
        // a read and a write.
        f.seekp(-1, std::ios::end);
        // XOR with a value other than zero changes the byte whatever it was.
        f.put(static_cast<char>(last ^ 0x5a));
    }
    result = load_state_file(path);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("corrupted: checksum mismatch")) << result.error();
}

TEST_F(StateFile, MissingFileMeansGenesisButAMissingDirectoryIsRefused) {
    auto absent = load_state_file((dir / "absent.qvs").string());
    ASSERT_TRUE(absent);
    // Success with a null pointer is the sign that there is no saved ledger and the caller should
    // start from genesis; an error would mean that it must not start.
    EXPECT_EQ(*absent, nullptr);

    const std::string nowhere = (dir / "no-such-dir" / "x.qvs").string();
    auto refused = load_state_file(nowhere);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "no such file, and no directory '" + (dir / "no-such-dir").string() + "' to create it in");
}

// A directory, and a FIFO, which no one may ever write to: opening it to read used to wait
// for a writer and hold the start for ever.
TEST_F(StateFile, OnlyARegularFileIsAStateFile) {
    const std::string fifo = (dir / "fifo.qvs").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& path : {dir.string(), fifo}) {
        auto refused = load_state_file(path);
        ASSERT_FALSE(refused) << path;
        EXPECT_EQ(refused.error(), "not a regular file") << path;
    }
}

// A save writes its bytes under a temporary name beside the target and touches the target only
// after that has worked, so a failure at the first step must leave the old file byte for byte the
// same.
TEST_F(StateFile, FailedSaveLeavesThePreviousFileAlone) {
    const std::string path = (dir / "ledger.qvs").string();
    auto state = varied_ledger();
    ASSERT_EQ(save_state_file(*state, path), std::nullopt);
    std::ifstream before_in(path, std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(before_in)), {});

    // The temporary name is taken by a directory, so the new bytes cannot be written.
    std::filesystem::create_directory(path + ".tmp");
    // Changes the ledger, so the old and new contents differ and a file that was overwritten after
    // all would be noticed.
    state->airdrop("more", 1);
    auto error = save_state_file(*state, path);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("cannot create '" + path + ".tmp': ")) << *error;

    std::ifstream after_in(path, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(after_in)), {});
    EXPECT_EQ(after, before);
}

// The books the file stores follow every operation, including the amounts held at their
// limits, so a ledger always balances.
TEST(LedgerBooks, EveryOperationKeepsTheBooksBalanced) {
    auto state = LedgerState::new_state();
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    state->airdrop("alice", 5'000'000);
    // Fills the account to the largest 64-bit value, so that any further credit has to be cut.
    state->airdrop("whale", max);
    state->airdrop("whale", 10);  // held at the cap: nothing enters
    ASSERT_TRUE(state->process_transaction(TransferRequest{"alice", "bob", 1000, std::nullopt}));
    ASSERT_TRUE(state->process_transaction(TransferRequest{"alice", "whale", 1000, 7}));       // credit lost at the cap
    ASSERT_TRUE(state->process_transaction(TransferRequest{"whale", "carol", max - 5, 100}));  // amount + fee past 2^64
    // A refused transfer must leave no trace in the books; the exact totals below would show a fee
    // taken here.
    EXPECT_FALSE(state->process_transaction(TransferRequest{"nobody", "bob", 1, 0}));
    state->create_token(CreateTokenRequest{"T", "T", 0, 1, "alice", {}, {}});
    state->create_token(CreateTokenRequest{"T", "T", 0, 1, "bob", {}, {}});  // bob cannot pay it all
    state->debit_swap("alice", 123);
    // Bob's balance went into the token charge above, so although the largest amount is asked for,
    // nothing is taken and the debits do not grow.
    state->debit_swap("bob", max);
    expect_books_balance(*state);
    // The sum wraps in 64 bits: 5,000,000 + (2^64 - 1) gives 4,999,999. The 10 lamports that did
    // not fit under the cap are not counted.
    EXPECT_EQ(state->books.airdrops, 5'000'000 + max);
    // 4750 is the default fee of the first transfer and 7 the fee named in the second. The whale
    // held 2^64 - 1 and sent all but 5, so only 5 of the 100 asked for could be taken.
    EXPECT_EQ(state->books.fees, 4750u + 7 + 5);                          // the last fee cut to what was left
    EXPECT_EQ(state->books.charges, token_creation_fee_lamports + 1000);  // bob had 1000
    EXPECT_EQ(state->books.debits, 1000u + 123);                          // the lost credit and alice's swap

    auto loaded = decoded(LedgerSnapshot::encode(*state));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(dump(*loaded), dump(*state));
    expect_books_balance(*loaded);
}

// Like the damage cases above, but `apply` also gets the ledger, so that it can rebuild the exact
// bytes of a record and find them in the file.
struct BookDamage {
    const char* name;
    // Changes a saved ledger of genesis, "alice" (airdropped) and "bob" (paid by alice).
    void (*apply)(std::string& bytes, const LedgerState& state);
    const char* expected;  // the whole message, or its start when it ends with "..."
};

class LedgerSnapshotRefusesBrokenBooks : public ::testing::TestWithParam<BookDamage> {};

// Files whose checksums are right but whose ledger breaks the books: each loaded without a
// word before, and would have made or lost lamports.
TEST_P(LedgerSnapshotRefusesBrokenBooks, WithOneLine) {
    auto state = LedgerState::new_state();
    state->airdrop("alice", 5'000'000);
    ASSERT_TRUE(state->process_transaction(TransferRequest{"alice", "bob", 1000, std::nullopt}));
    std::string bytes = LedgerSnapshot::encode(*state);
    // The untouched bytes must load first; otherwise a refusal below could have a cause other than
    // the damage.
    ASSERT_TRUE(decoded(bytes));
    GetParam().apply(bytes, *state);
    // Applied to each case, so that the checksums and the length are right and only the checks on
    // the contents can refuse the file.
    reseal(bytes);
    const std::string error = error_of(bytes);
    std::string expected = GetParam().expected;
    if (expected.ends_with("...")) {
        expected.resize(expected.size() - 3);
        EXPECT_TRUE(error.starts_with(expected)) << error;
    } else {
        EXPECT_EQ(error, expected);
    }
}

// The bytes looked for must occur exactly once, so that an edit hits the record that was meant and
// not equal bytes elsewhere in the file.
std::size_t find_once(const std::string& bytes, const std::string& part) {
    const std::size_t at = bytes.find(part);
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(bytes.find(part, at + 1), std::string::npos);
    return at;
}

// The cases work their way through the checks: duplicate keys, the genesis account, the stored
// balance total, the sum of the books, the texts and the trailing fields. Where one check would
// hide the next, the case repairs what the earlier one looks at, such as a section's record count.
INSTANTIATE_TEST_SUITE_P(
    Cases, LedgerSnapshotRefusesBrokenBooks,
    ::testing::Values(BookDamage{"AccountTwice",
                                 [](std::string& b, const LedgerState& s) {
                                     const std::string alice = account_bytes(*account_of(s, "alice"));
                                     b.insert(find_once(b, alice), alice);
                                     // Without the higher count the extra record would be read as
                                     // the start of the next section. Genesis, alice and bob make
                                     // three keys, and the copy is the fourth record.
                                     add_to_u64(b, accounts_count_at, 1);
                                 },
                                 "corrupted: the accounts section holds 4 records under 3 distinct keys"},
                      BookDamage{"TransferTwice",
                                 [](std::string& b, const LedgerState& s) {
                                     std::string signature;
                                     LedgerStateTestAccess::maps(const_cast<LedgerState&>(s))
                                         .transactions.for_each([&](const std::string& key, const TransactionRecord&) {
                                             signature = key;
                                         });
                                     const std::size_t at = find_once(b, text_bytes(signature));
                                     // The transactions section's count sits right before its only record.
                                     const std::size_t length = 4 + signature.size() + 4 + 5 + 4 + 3 + 1 + 32;
                                     b.insert(at, b.substr(at, length));
                                     // The copy went in at `at`, behind the count, so the count is
                                     // still 8 bytes before that place.
                                     add_to_u64(b, at - 8, 1);
                                 },
                                 "corrupted: the transactions section holds 2 records under 1 distinct keys"},
                      BookDamage{"GenesisMissing",
                                 [](std::string& b, const LedgerState& s) {
                                     const std::string genesis = account_bytes(*account_of(s, genesis_address));
                                     b.erase(find_once(b, genesis), genesis.size());
                                     // The count follows the removal, so the section still parses
                                     // and the missing account itself is what gets reported.
                                     add_to_u64(b, accounts_count_at, -1);
                                 },
                                 "corrupted: the genesis account is missing"},
                      BookDamage{"BalanceRaised",
                                 [](std::string& b, const LedgerState& s) {
                                     const Account alice = *account_of(s, "alice");
                                     const std::size_t at = find_once(b, account_bytes(alice));
                                     // The lamports begin 17 bytes before the end of the record.
                                     // Only the account changes, so the sum of the accounts no
                                     // longer matches the stored total.
                                     add_to_u64(b, at + account_bytes(alice).size() - 17, 1'000'000'000'000'000'000);
                                 },
                                 "corrupted: the accounts hold ..."},
                      BookDamage{"BalanceAndItsTotalRaised",
                                 [](std::string& b, const LedgerState& s) {
                                     const Account alice = *account_of(s, "alice");
                                     const std::size_t at = find_once(b, account_bytes(alice));
                                     add_to_u64(b, at + account_bytes(alice).size() - 17, 1'000'000'000'000'000'000);
                                     // Raising the stored total by the same amount satisfies that
                                     // first comparison, and the raised balance is left for the
                                     // sum of the books to catch.
                                     add_to_u64(b, b.size() - 72, 1'000'000'000'000'000'000);  // the stored balances
                                 },
                                 "corrupted: the books do not balance (genesis supply ..."},
                      BookDamage{"OwnerNotUtf8",
                                 [](std::string& b, const LedgerState& s) {
                                     const std::size_t at = find_once(b, account_bytes(*account_of(s, "bob")));
                                     // Skips the address (4 + 3 bytes), the length of the owner
                                     // and two of its letters. One byte replaces another, so no
                                     // length changes and the record still parses.
                                     b[at + 4 + 3 + 4 + 2] = '\xff';  // "system" becomes "sy\xfftem"
                                 },
                                 "corrupted: record ..."},
                      BookDamage{"TotalsCutOff", [](std::string& b, const LedgerState&) { b.resize(b.size() - 72); },
                                 "corrupted: the totals are incomplete"},
                      BookDamage{"ArrangedRaised",
                                 [](std::string& b, const LedgerState&) {
                                     // A difference of five lamports is enough: the books must
                                     // match exactly, without a tolerance.
                                     add_to_u64(b, b.size() - 32, 5);  // arranged in, with no balance to match
                                 },
                                 "corrupted: the books do not balance (genesis supply ..."},
                      BookDamage{"ClockCutOff", [](std::string& b, const LedgerState&) { b.resize(b.size() - 8); },
                                 "corrupted: the clock settings are incomplete"}),
    [](const ::testing::TestParamInfo<BookDamage>& info) { return std::string(info.param.name); });

// Texts that answers carry must be UTF-8, in the compact transfers as in every other record;
// an account's data is raw bytes and may hold anything.
TEST(LedgerSnapshot, TextsThatAreNotUtf8AreRefusedWhereverTheyAre) {
    // The array's other 61 bytes are zero, which still makes a full 64-byte signature, so the
    // first case can take the compact form of a transfer.
    const std::string signature = base58_encode(std::array<std::uint8_t, 64>{7, 7, 7});
    struct Case {
        const char* name;
        void (*seed)(LedgerState&, const std::string& signature);
        const char* section;
    };
    // Each case breaks UTF-8 in a different way and in a different kind of field, so neither a
    // looser decoder nor a field that is left unchecked gets through.
    const Case cases[] = {
        {"compact transfer's recipient",
         [](LedgerState& s, const std::string& sig) {
             // 0xc3 opens a two-byte character, but "(" cannot continue one. Amount and fee are
             // zero because no balance was moved for this record.
             LedgerStateTestAccess::maps(s).transactions.insert(
                 sig, TransactionRecord{sig, genesis_address, "b\xc3(", StatusConfirmed{}, 0, 0, 0, 0});
         },
         "transactions"},
        {"failed transfer's reason",
         [](LedgerState& s, const std::string& sig) {
             // These three bytes would encode the surrogate U+D800, which UTF-8 does not allow
             // although the bit pattern looks well formed.
             LedgerStateTestAccess::maps(s).transactions.insert(
                 sig, TransactionRecord{sig, "a", "b", StatusFailed{"\xed\xa0\x80"}, 0, 0, 0, 0});
         },
         "transactions"},
        {"mint's optional uri",
         [](LedgerState& s, const std::string&) {
             // An overlong form of "/": it needs one byte, and UTF-8 forbids writing it in two.
             LedgerStateTestAccess::maps(s).token_mints.insert(
                 "m", TokenMint{"m", "a", "n", "s", std::string("\xc0\xaf"), std::nullopt, 1, true, 0});
         },
         "token mints"},
        {"block's signature list",
         [](LedgerState& s, const std::string&) {
             // A continuation byte with nothing before it. It stands second in the list, so
             // checking just the first signature would miss it.
             LedgerStateTestAccess::maps(s).blocks.insert(1, Block{1, "h", "g", 0, 0, 1, {"ok", "\x80"}});
         },
         "blocks"},
    };
    for (const Case& c : cases) {
        // A new ledger for each case, since genesis has no records in these sections and the
        // message can then say "record 1 of 1". Encoding accepts the bad text; the refusal comes
        // when it is read.
        auto state = LedgerState::new_state();
        c.seed(*state, signature);
        EXPECT_EQ(error_of(LedgerSnapshot::encode(*state)),
                  fmt::format("corrupted: record 1 of 1 in the {} section holds a text that is not UTF-8", c.section))
            << c.name;
    }
}

// A file made by the previous program (format 1, without the books) still loads: every
// answer is the one that program gave before it saved, the books start balanced, and the
// next save is in the current format.
TEST(LedgerSnapshot, AFileOfTheFirstFormatStillLoads) {
    std::ifstream in(std::string(QUIVEN_FUZZ_CORPUS) + "/state_file/format-1-varied", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // A file that could not be opened gives an empty string, so this stops the test before the
    // version is read past its end.
    ASSERT_GT(bytes.size(), 32u);
    std::uint32_t version = 0;
    std::memcpy(&version, bytes.data() + 8, 4);
    // Makes sure that the stored sample really is of the first format; had it been saved again in
    // a newer one, the test would pass without covering the old reader.
    ASSERT_EQ(version, 1u);
    auto loaded = decoded(bytes);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->get_balance("fixture-alice"), 49'037'378u);
    EXPECT_EQ(loaded->get_balance("fixture-bob"), 12'345u);
    // The first format stores no books, so the decoder has to work them out from the rest of the
    // file.
    expect_books_balance(*loaded);

    const std::string saved = LedgerSnapshot::encode(*loaded);
    std::memcpy(&version, saved.data() + 8, 4);
    EXPECT_EQ(version, LedgerSnapshot::format_version);
    auto again = decoded(saved);
    ASSERT_TRUE(again);
    // The dump includes the books, so this also shows that the totals worked out for the old file
    // are stored and read back unchanged.
    EXPECT_EQ(dump(*again), dump(*loaded));
}
