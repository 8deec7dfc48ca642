#include "state/ledger_snapshot.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "ledger_seed.hpp"
#include "state/constants.hpp"
#include "state/identifiers.hpp"
#include "state/state_file.hpp"

using namespace quiven;

namespace {

std::string status_text(const TransactionStatus& status) {
    if (const auto* failed = std::get_if<StatusFailed>(&status)) return "Failed:" + failed->reason;
    return std::to_string(status.index());
}

// Every record and counter of a ledger in one canonical text (maps sorted by key), so two
// ledgers compare equal exactly when they hold the same data.
std::string dump(LedgerState& state) {
    const auto& s = LedgerStateTestAccess::maps(state);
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
    for (const auto& [k, v] : lines) out << k << " = " << v << '\n';
    return out.str();
}

// A small ledger that uses every kind of record and every variant of the fields that vary.
std::shared_ptr<LedgerState> varied_ledger() {
    auto s = LedgerState::new_state();
    s->airdrop("alice", 5'000'000);
    s->process_transaction(TransferRequest{genesis_address, "bob", 1234, std::nullopt});
    s->process_transaction(TransferRequest{"alice", "carol", 10, 0});
    s->create_token(CreateTokenRequest{"Gold", "GLD", 6, 1000, "alice", "https://x/y.json", "freezer"});
    s->create_token(CreateTokenRequest{"", "", 0, 0, "nobody", std::nullopt, std::nullopt});
    auto& maps = LedgerStateTestAccess::maps(*s);
    maps.token_accounts.insert("bob-mint1", TokenAccount{"bob-mint1", "mint1", "bob", 77});
    maps.pending_transactions.insert(
        "p1", TransactionRecord{"p1", "a", "b", StatusFailed{std::string("no \0 luck", 9)}, 1, 2, -3, 4});
    maps.transactions.insert("f1", TransactionRecord{"f1", "a", "b", StatusFinalized{}, 5, 6, 7, 8});
    maps.blocks.insert(9, Block{9, "h9", "h8", 8, 1700000003, 2, {"s1", "s2"}});
    maps.accounts.insert("data", Account{"data", "program", std::string("\x00\xff\x01", 3), 42, 7, true});
    s->slot.store(11);
    s->block_height.store(12);
    return s;
}

std::shared_ptr<LedgerState> decoded(std::string_view bytes) {
    auto result = LedgerSnapshot::decode(bytes);
    if (const auto* error = std::get_if<std::string>(&result)) {
        ADD_FAILURE() << *error;
        return nullptr;
    }
    return std::get<std::shared_ptr<LedgerState>>(result);
}

std::string error_of(std::string_view bytes) {
    auto result = LedgerSnapshot::decode(bytes);
    const auto* error = std::get_if<std::string>(&result);
    return error ? *error : "<loaded>";
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) { std::memcpy(bytes.data() + at, &value, 4); }

// Rewrites the header checksum after a test changed a header field on purpose.
void reseal_header(std::string& bytes) {
    put_u32(bytes, 28, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), 28)));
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
        raw.fill(static_cast<std::uint8_t>(0x40 + i));
        raw[0] = static_cast<std::uint8_t>(i);  // 0 gives a leading "1" in the text
        const std::string signature = base58_encode(raw);
        maps.transactions.insert(signature, TransactionRecord{signature, "alice", "carol", statuses[i], i + 1, 5000,
                                                              static_cast<std::int64_t>(i), 100 + i});
    }
    auto loaded = decoded(LedgerSnapshot::encode(*original));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(dump(*loaded), dump(*original));
    EXPECT_EQ(loaded->transaction_record_count(), original->transaction_record_count());
}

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
    auto outcome = loaded->process_transaction(TransferRequest{"alice", "dave", 100, std::nullopt});
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(loaded->get_balance("dave"), 100u);
    EXPECT_EQ(loaded->transaction_count, 4u);
}

struct Damage {
    const char* name;
    void (*apply)(std::string& bytes);
    const char* expected;  // the whole message, or its start when it ends with "..."
};

class LedgerSnapshotRefuses : public ::testing::TestWithParam<Damage> {};

TEST_P(LedgerSnapshotRefuses, DamagedBytesWithOneLine) {
    std::string bytes = LedgerSnapshot::encode(*varied_ledger());
    GetParam().apply(bytes);
    const std::string error = error_of(bytes);
    std::string expected = GetParam().expected;
    if (expected.ends_with("...")) {
        expected.resize(expected.size() - 3);
        EXPECT_TRUE(error.starts_with(expected)) << error;
    } else {
        EXPECT_EQ(error, expected);
    }
    EXPECT_EQ(error.find('\n'), std::string::npos);
}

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
                   put_u32(b, 12, 4);
                   reseal_header(b);
               },
               "corrupted: unknown header flags 0x4"},
        Damage{"NewerVersion",
               [](std::string& b) {
                   put_u32(b, 8, 2);
                   reseal_header(b);
               },
               "written by a newer version (state format 2; this program reads format 1)"},
        Damage{"NewerVersionShortFile",
               [](std::string& b) {
                   put_u32(b, 8, 7);
                   b.resize(12);
               },
               "written by a newer version (state format 7; this program reads format 1)"},
        Damage{"VersionZero",
               [](std::string& b) {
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
    const std::uint32_t version = 1, flags = 0;
    const std::uint64_t size = payload.size();
    const std::uint32_t crc =
        static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(payload.data()), payload.size()));
    bytes.append(reinterpret_cast<const char*>(&version), 4);
    bytes.append(reinterpret_cast<const char*>(&flags), 4);
    bytes.append(reinterpret_cast<const char*>(&size), 8);
    bytes.append(reinterpret_cast<const char*>(&crc), 4);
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
    auto state = LedgerState::new_state();
    std::atomic<int> running{3};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t) {
        writers.emplace_back([&, t] {
            const std::string mine = "writer-" + std::to_string(t);
            for (unsigned i = 0; i < operations_per_writer; ++i) {
                const std::string other = "writer-" + std::to_string((t + 1 + i % 2) % 3);
                switch (i % 16) {
                    case 0: state->airdrop(mine, airdrop_lamports); break;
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
        unsigned __int128 balances = 0, fees = 0;
        const auto& maps = LedgerStateTestAccess::maps(*loaded);
        maps.accounts.for_each([&](const std::string&, const Account& a) { balances += a.lamports; });
        std::uint64_t stored = 0;
        maps.transactions.for_each([&](const std::string&, const TransactionRecord& t) {
            fees += t.fee;
            ++stored;
        });
        const std::uint64_t airdrops = loaded->transaction_count - stored;
        const unsigned __int128 charges =
            static_cast<unsigned __int128>(loaded->mint_count()) * token_creation_fee_lamports;
        const unsigned __int128 in = static_cast<unsigned __int128>(total_supply_lamports) +
                                     static_cast<unsigned __int128>(airdrops) * airdrop_lamports;
        ASSERT_TRUE(in == balances + fees + charges)
            << "round " << rounds << ": off by " << static_cast<std::int64_t>(in - balances - fees - charges);
    }
    for (auto& w : writers) w.join();
}

class StateFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir =
            std::filesystem::temp_directory_path() / ("quiven-state-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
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
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<LedgerState>>(result)) << std::get<std::string>(result);
    auto loaded = std::get<std::shared_ptr<LedgerState>>(result);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(dump(*loaded), dump(*original));

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"ledger.qvs"});
}

// A file of several megabytes is mapped rather than read: it loads the same, and damage
// to its last byte is caught as in a small one.
TEST_F(StateFile, LargeFileLoadsTheSameAndDamageIsStillRefused) {
    auto original = varied_ledger();
    for (int i = 0; i < 200; ++i) original->airdrop("holder-" + std::to_string(i), 1'000'000'000);
    for (int i = 0; i < 12'000; ++i) {
        ASSERT_TRUE(original->process_transaction(TransferRequest{"holder-" + std::to_string(i % 200),
                                                                  "holder-" + std::to_string((i * 7 + 1) % 200),
                                                                  1 + static_cast<std::uint64_t>(i), std::nullopt}));
    }
    const std::string path = (dir / "ledger.qvs").string();
    ASSERT_EQ(save_state_file(*original, path), std::nullopt);
    ASSERT_GT(std::filesystem::file_size(path), 1u << 20);

    auto result = load_state_file(path);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<LedgerState>>(result)) << std::get<std::string>(result);
    EXPECT_EQ(dump(*std::get<std::shared_ptr<LedgerState>>(result)), dump(*original));

    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekg(-1, std::ios::end);
        const char last = static_cast<char>(f.get());
        f.seekp(-1, std::ios::end);
        f.put(static_cast<char>(last ^ 0x5a));
    }
    result = load_state_file(path);
    ASSERT_TRUE(std::holds_alternative<std::string>(result));
    EXPECT_TRUE(std::get<std::string>(result).starts_with("corrupted: checksum mismatch"))
        << std::get<std::string>(result);
}

TEST_F(StateFile, MissingFileMeansGenesisButAMissingDirectoryIsRefused) {
    auto absent = load_state_file((dir / "absent.qvs").string());
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<LedgerState>>(absent));
    EXPECT_EQ(std::get<std::shared_ptr<LedgerState>>(absent), nullptr);

    const std::string nowhere = (dir / "no-such-dir" / "x.qvs").string();
    auto refused = load_state_file(nowhere);
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    EXPECT_EQ(std::get<std::string>(refused),
              "no such file, and no directory '" + (dir / "no-such-dir").string() + "' to create it in");
}

TEST_F(StateFile, ADirectoryIsNotAStateFile) {
    auto refused = load_state_file(dir.string());
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    EXPECT_EQ(std::get<std::string>(refused), "not a regular file");
}

TEST_F(StateFile, FailedSaveLeavesThePreviousFileAlone) {
    const std::string path = (dir / "ledger.qvs").string();
    auto state = varied_ledger();
    ASSERT_EQ(save_state_file(*state, path), std::nullopt);
    std::ifstream before_in(path, std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(before_in)), {});

    // The temporary name is taken by a directory, so the new bytes cannot be written.
    std::filesystem::create_directory(path + ".tmp");
    state->airdrop("more", 1);
    auto error = save_state_file(*state, path);
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with("cannot create '" + path + ".tmp': ")) << *error;

    std::ifstream after_in(path, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(after_in)), {});
    EXPECT_EQ(after, before);
}
