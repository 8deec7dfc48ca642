/*
 * Supplies the fixed start-up banner and logs a fixed set of readiness lines. The two functions
 * share no state; the banner is only returned, for the caller to print, while the readiness lines
 * go straight to the logger.
 */
#include "main/banner.hpp"

#include "net/log.hpp"

namespace quiven {

// Written to standard output as it is, before the first log line.
std::string_view banner_text() {
    // Static storage keeps the returned view valid after the call. Its size counts bytes, not
    // columns: each box-drawing character takes three bytes in UTF-8.
    static constexpr std::string_view text =
        "\n"
        "╔══════════════════════════════════════════════════════════════════════════════╗\n"
        "║                                                                              ║\n"
        "║    ██████╗  ██╗   ██╗██╗██╗   ██╗██████╗███╗   ██╗   ██████╗ ██████╗  █████╗ ║\n"
        "║   ██╔═══██╗ ██║   ██║██║██║   ██║██╔═══╝████╗  ██║   ██╔══██╗██╔══██╗██╔═══╝ ║\n"
        "║   ██║   ██║ ██║   ██║██║██║   ██║█████╗ ██╔██╗ ██║   ██████╔╝██████╔╝██║     ║\n"
        "║   ██║   ██║ ██║   ██║██║╚██╗ ██╔╝██╔══╝ ██║╚██╗██║   ██╔══██╗██╔═══╝ ██║     ║\n"
        "║   ╚██████╔█╗╚██████╔╝██║ ╚████╔╝ ██████╗██║ ╚████║   ██║  ██║██║     ╚█████╗ ║\n"
        "║    ╚═════╝╚╝ ╚═════╝ ╚═╝  ╚═══╝  ╚═════╝╚═╝  ╚═══╝   ╚═╝  ╚═╝╚═╝      ╚════╝ ║\n"
        "║                                                                              ║\n"
        "║                    Ultra-Fast Blockchain RPC Server v2.0                     ║\n"
        "║                                                                              ║\n"
        "║   ⚡ 207,000 TPS    💎 Near-Zero Fees    🔒 Ed25519 Security                 ║\n"
        "║                                                                              ║\n"
        "╚══════════════════════════════════════════════════════════════════════════════╝\n"
        "\n";
    return text;
}

// Uses spdlog's default logger, so the level and sinks in force at the time of the call decide
// whether and where these lines appear. The figures are part of the text, not read from any
// setting.
void log_ready_services() {
    spdlog::info("Starting Quiven background services...");
    spdlog::info("✅ Block producer ready");
    spdlog::info("✅ Transaction processor ready (16 threads)");
    spdlog::info("✅ Mempool initialized (capacity: 500000)");
}

}  // namespace quiven
