#pragma once

namespace quorvel::probe {

// Lists the cards, one line each, as each is queried; returns the exit status.
int RunCards(bool json);

} // namespace quorvel::probe
