"""The JSON-RPC method names the server answers; `Client` calls each as an attribute
(client.getBalance(address)). The kit's tests compare this list with docs/openrpc.json."""

METHODS = (
    "getBalance",
    "getAccountInfo",
    "getMultipleAccounts",
    "getSlot",
    "getBlockHeight",
    "getBlock",
    "getBlocks",
    "getBlockTime",
    "getRecentBlockhash",
    "getLatestBlockhash",
    "getEpochInfo",
    "getVersion",
    "getHealth",
    "getGenesisHash",
    "getClusterNodes",
    "getSupply",
    "getInflationRate",
    "sendTransaction",
    "simulateTransaction",
    "getTransaction",
    "getSignatureStatuses",
    "getFeeForMessage",
    "requestAirdrop",
    "createToken",
    "mintTokens",
    "transferToken",
    "getTokenAccountsByOwner",
    "getTokenAccountBalance",
    "getWalletTokens",
    "getPools",
    "getPoolInfo",
    "addLiquidity",
    "removeLiquidity",
    "getSwapQuote",
    "swap",
    "getNetworkStats",
    "getFeeComparison",
)

# Answered only by a server started with --dev.
DEV_METHODS = (
    "dev_snapshot",
    "dev_revert",
    "dev_releaseSnapshot",
    "dev_setBalance",
    "dev_setTokenBalance",
    "dev_reset",
    "dev_advanceSlots",
    "dev_setTime",
    "dev_increaseTime",
)

ALL_METHODS = frozenset(METHODS + DEV_METHODS)
