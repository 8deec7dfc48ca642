/*
 * Checks the JSON text and the HTTP answers of the status, metrics and health handlers. The record
 * tests fill a struct by hand and compare its serialized text, which fixes member order and number
 * formatting without needing a ledger. The endpoint tests start from a fresh ledger or a hand-made
 * request, set a field or seed a record directly where needed, and look at the answer. Because
 * bodies are compared as text, reordering the output breaks these tests even when the values are
 * right.
 */
#include <gtest/gtest.h>

#include <string>

#include "../state/ledger_seed.hpp"
#include "handlers/endpoints.hpp"
#include "handlers/status.hpp"
#include "json/writer.hpp"
#include "state/ledger_state.hpp"

using namespace quiven;

namespace {

TEST(StatusRecords, NetworkStatsInDeclarationOrder) {
    NetworkStats s;
    s.total_transactions = 30;
    s.total_accounts = 3;
    s.tps = 3.0;
    s.total_supply = 1000000000000000000ULL;
    s.circulating_supply = 500000000000000000ULL;
    s.active_validators = 100;
    s.version = "2.0.0";
    EXPECT_EQ(json::to_string(to_json(s)),
              R"({"slot":0,"block_height":0,"epoch":0,"tps":3.0,"total_transactions":30,"total_accounts":3,)"
              R"("total_supply":1000000000000000000,"circulating_supply":500000000000000000,"active_validators":100,)"
              R"("version":"2.0.0","health":"Healthy"})");
    // This tps needs 17 significant digits, so a writer that rounded to fewer would not match the
    // search below.
    s.health = HealthStatus::Degraded;
    s.tps = 2.0408163265306123;
    const std::string text = json::to_string(to_json(s));
    EXPECT_NE(text.find(R"("tps":2.0408163265306123,)"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(R"("health":"Degraded"})")) << text;
}

TEST(StatusRecords, PerformanceMetricsInDeclarationOrder) {
    // Positional initialization ties these values to the struct's field order, so moving a field
    // shifts the values as well as the text.
    PerformanceMetrics m{2.5, 207000.0, 400.0, 0, 10, 4750, 4};
    EXPECT_EQ(json::to_string(to_json(m)),
              R"({"tps_current":2.5,"tps_max":207000.0,"avg_block_time_ms":400.0,"pending_transactions":0,)"
              R"("confirmed_transactions_24h":10,"avg_fee_lamports":4750,"uptime_seconds":4})");
}

TEST(StatusEndpoints, HealthIsPlainOk) {
    // The query string and the body are there to show that neither disturbs the answer.
    HttpResponse r = health_endpoint(HttpRequest{"GET", "/health?x=1", {}, "ignored"});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "ok");
    EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
}

TEST(StatusEndpoints, MetricsRightAfterStart) {
    auto state = LedgerState::new_state();
    state->transaction_count = 10;
    HttpResponse r = metrics_endpoint(*state, HttpRequest{"GET", "/metrics", {}, ""});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    // Inside the first whole second the rate is 0.0, not a division by zero.
    EXPECT_EQ(r.body, R"({"tps_current":0.0,"tps_max":207000.0,"avg_block_time_ms":400.0,"pending_transactions":0,)"
                      R"("confirmed_transactions_24h":10,"avg_fee_lamports":4750,"uptime_seconds":0})");
}

TEST(StatusEndpoints, MetricsCountsPendingTransactions) {
    auto state = LedgerState::new_state();
    quiven::testing::seed_pending(*state, "p", TransactionRecord{});
    EXPECT_EQ(performance_metrics(*state).pending_transactions, 1u);
}

TEST(StatusEndpoints, StatusServesTheSnapshot) {
    auto state = LedgerState::new_state();
    // Only the slot is set: the epoch of 1 follows from it, while block_height stays 0. A new
    // ledger already counts one account.
    state->slot = 432000;
    HttpResponse r = status_endpoint(*state, HttpRequest{"GET", "/status", {}, ""});
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    EXPECT_TRUE(r.body.starts_with(
        R"({"slot":432000,"block_height":0,"epoch":1,"tps":0.0,"total_transactions":0,"total_accounts":1,)"))
        << r.body;
    EXPECT_TRUE(r.body.ends_with(R"("active_validators":100,"version":"2.0.0","health":"Healthy"})")) << r.body;
}

}  // namespace
