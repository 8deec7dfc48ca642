#pragma once

// The member lists of the records in ledger_records.hpp, apart from them so that only the
// code that walks records (the state file) compiles Boost.Describe.

#include <boost/describe/class.hpp>

#include "types/ledger_records.hpp"

namespace quiven {

// The stored records' members, in the order a state file holds them: the file's writer
// and reader walk these lists (state/ledger_snapshot.cpp), so a member added to a record
// is added here too, once: nothing else lists members. The first member is the record's key in the ledger.
BOOST_DESCRIBE_STRUCT(Account, (), (address, owner, data, lamports, rent_epoch, executable))
BOOST_DESCRIBE_STRUCT(TransactionRecord, (), (signature, from, to, status, amount, fee, block_time, slot))
BOOST_DESCRIBE_STRUCT(Block, (), (slot, blockhash, previous_blockhash, parent_slot, block_time, tx_count, transactions))
BOOST_DESCRIBE_STRUCT(TokenMint, (),
                      (mint, mint_authority, name, symbol, uri, freeze_authority, supply, is_initialized, decimals))
BOOST_DESCRIBE_STRUCT(TokenAccount, (), (address, mint, owner, amount))

}  // namespace quiven
