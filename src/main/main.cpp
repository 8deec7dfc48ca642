#include "state/ledger_state.hpp"

int main() {
    auto state = quiven::LedgerState::new_state();
    state->start_background_services();
    return 0;
}
