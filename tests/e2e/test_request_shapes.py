"""Answers to requests of odd shapes, byte for byte: params with values past the positions
any method reads, containers where a method reads only a kind or a string, record
objects with other and repeated keys, batches and other top-level arrays, and parser
refusals inside parts no method reads. Each body is sent as it is, when it may take the
plain reader, and padded past that reader's size with trailing blanks, so that the reader
which keeps only what methods read answers it too: both must give the same bytes.
"""
import pytest


JSON = {"Content-Type": "application/json"}
PADDED_BYTES = 17_000
PREFIXES = {
    400: "Failed to parse the request body as JSON: ",
    422: "Failed to deserialize the JSON body into the target type: ",
}
R = '{"jsonrpc":"2.0","id":1,"method":"%s","params":%s}'

# (body, status, answer); a 400 or 422 answer without its fixed prefix.
CASES = [
    # params positions past the fourth, and what sits at each position
    (R % ("getBalance", '[[0],[0],[0],[0],[0]]'), 200, '{"error":{"code":-32602,"message":"Invalid address"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("getBalance", '["h2p-unknown",[0],{},[],{"a":[0]},[[[1]]]]'), 200, '{"id":1,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":0}}'),
    (R % ("getBalance", '"h2p-unknown"'), 200, '{"error":{"code":-32602,"message":"Invalid address"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("getBalance", '{"0":"h2p-unknown"}'), 200, '{"error":{"code":-32602,"message":"Invalid address"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("getBlocks", '[5,7,[0],{},8,9]'), 200, '{"id":1,"jsonrpc":"2.0","result":[5,6,7]}'),
    (R % ("getBlocks", '[5,{"a":1},7]'), 200, '{"id":1,"jsonrpc":"2.0","result":[5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63,64,65,66,67,68,69,70,71,72,73,74,75,76,77,78,79,80,81,82,83,84,85,86,87,88,89,90,91,92,93,94,95,96,97,98,99,100,101,102,103,104,105]}'),
    (R % ("getPoolInfo", '[[0],"x"]'), 200, '{"id":1,"jsonrpc":"2.0","result":{"apy":"12.5%","fee":"0.3%","poolId":"QUIVEN-DURAZA","tokenA":{"price":1.0,"reserve":1000000000000000,"symbol":"QUIVEN"},"tokenB":{"price":0.001,"reserve":1000000000000000000,"symbol":"DURAZA"},"tvl":10000000.0,"volume24h":500000.0}}'),
    (R % ("getSwapQuote", '["A","B",100,[0],{"a":[1]}]'), 200, '{"id":1,"jsonrpc":"2.0","result":{"amountIn":100,"amountOut":100,"fee":0,"fromToken":"A","minimumReceived":99,"priceImpact":"0.01%","rate":1.0,"route":["A","B"],"toToken":"B"}}'),
    (R % ("transferToken", '["h2p-a","h2p-b","h2p-m",5,[0],{}]'), 200, '{"error":{"code":-32000,"message":"Token account not found"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("transferToken", '["h2p-a",[1],"h2p-m",{"a":1}]'), 200, '{"error":{"code":-32000,"message":"Token account not found"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("sendTransaction", '["h2p-a","h2p-b",5,[0],{}]'), 200, '{"error":{"code":-32000,"message":"Insufficient balance: have 0 lamports, need 4755 lamports"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("sendTransaction", '{"from":"h2p-a"}'), 200, '{"error":{"code":-32602,"message":"Invalid params"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("mintTokens", '["h2p-m",[5],[0]]'), 200, '{"error":{"code":-32602,"message":"Invalid amount"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("getBlock", '[[0],0]'), 200, '{"error":{"code":-32602,"message":"Invalid slot"},"id":1,"jsonrpc":"2.0"}'),
    # arrays at a position: strings all kept, others skipped or read by createToken
    (R % ("getMultipleAccounts", '[[[0],"h2p-x",{},"h2p-y",[],1,2,3,4,5,"h2p-z",[[0]],{"a":1},null,true,1.5]]'), 200, '{"id":1,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":[null,null,null]}}'),
    (R % ("getMultipleAccounts", '[[[0],[0],[0]],["h2p-x"]]'), 200, '{"id":1,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":[]}}'),
    (R % ("getMultipleAccounts", '[{"a":["h2p-x"]}]'), 200, '{"error":{"code":-32602,"message":"Invalid addresses array"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("getSignatureStatuses", '[[1,2,3,4,5,6,7,8,"h2p-s",[],{},"h2p-t"]]'), 200, '{"id":1,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":[null,null]}}'),
    (R % ("getSignatureStatuses", '[[[["h2p-s"]]]]'), 200, '{"id":1,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":[]}}'),
    # string lists: strings past an array's first elements, escaped, between other values,
    # at a later position, in an array request, many in few bytes
    (R % ("getSignatureStatuses", '[["","a","\\u0041\\n",1,[],"b\\"c",null,{},"","x","y"]]'), 200, '{"id":1,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":[null,null,null,null,null,null,null]}}'),
    (R % ("getMultipleAccounts", '[[0,0,0,0,0,0,0,"","\\u0041",[""],{"a":""},"z"]]'), 200, '{"id":1,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":[null,null,null]}}'),
    (R % ("getSignatureStatuses", '[["a"],["b","c",1,2,3,4,5,6,7,"d"]]'), 200, '{"id":1,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":[null]}}'),
    ('["2.0",1,"getSignatureStatuses",[[1,2,3,4,5,6,7,"a","b"]]]', 200, '{"id":1,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":[null,null]}}'),
    (R % ("createToken", '[["a","b","c","d","e","f","g","h"]]'), 200, '{"error":{"code":-32602,"message":"Invalid params: invalid length 8, expected fewer elements in array"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("getMultipleAccounts", "[[%s]]" % ",".join(['""'] * 600)), 200, '{"id":1,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":[%s]}}' % ",".join(["null"] * 600)),
    (R % ("createToken", '[[1,2,3,4,5,6,7,8,9,[0]]]'), 200, '{"error":{"code":-32602,"message":"Invalid params: invalid length 10, expected fewer elements in array"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '[[1,2,3,4,5,6,7,8]]'), 200, '{"error":{"code":-32602,"message":"Invalid params: invalid length 8, expected fewer elements in array"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '[[1,2]]'), 200, '{"error":{"code":-32602,"message":"Invalid params: invalid length 2, expected struct CreateTokenRequest with 7 elements"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '[[[],{},[0],{"a":1},5]]'), 200, '{"error":{"code":-32602,"message":"Invalid params: invalid type: sequence, expected a string"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '[["n",[0],1,2,"a"]]'), 200, '{"error":{"code":-32602,"message":"Invalid params: invalid type: sequence, expected a string"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '[["n","s",300,2,"a"]]'), 200, '{"error":{"code":-32602,"message":"Invalid params: invalid value: integer `300`, expected u8"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '[["n","s",-1,2,"a"]]'), 200, '{"error":{"code":-32602,"message":"Invalid params: invalid value: integer `-1`, expected u8"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '[["n","s",1,2.5,"a"]]'), 200, '{"error":{"code":-32602,"message":"Invalid params: invalid type: floating point `2.5`, expected u64"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '[["n","s",1,2,"a",[1],null]]'), 200, '{"error":{"code":-32602,"message":"Invalid params: invalid type: sequence, expected a string"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '[["n","s",1,2,"a",null,{"x":1}]]'), 200, '{"error":{"code":-32602,"message":"Invalid params: invalid type: map, expected a string"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '[["n","s",1,2,"a",null,null,[0],"x"]]'), 200, '{"error":{"code":-32602,"message":"Invalid params: invalid length 9, expected fewer elements in array"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '[{"name":"n","x":[1,2],"symbol":{"a":1}}]'), 200, '{"error":{"code":-32602,"message":"Invalid params: invalid type: map, expected a string"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '[{"name":"n","name":[0]}]'), 200, '{"error":{"code":-32602,"message":"Invalid params: duplicate field `name`"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '[{"x":1,"name":"n","symbol":"s","decimals":2,"supply":3}]'), 200, '{"error":{"code":-32602,"message":"Invalid params: missing field `authority`"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '[{"name":"n","symbol":"s","decimals":2,"supply":3,"authority":[1],"authority":2}]'), 200, '{"error":{"code":-32602,"message":"Invalid params: invalid type: sequence, expected a string"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '[{"name":"n","symbol":"s","name":"m","symbol":[1],"decimals":"x"}]'), 200, '{"error":{"code":-32602,"message":"Invalid params: duplicate field `name`"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '[{"name":"n","symbol":"s","decimals":{"a":[1]},"supply":3,"authority":"a"}]'), 200, '{"error":{"code":-32602,"message":"Invalid params: invalid type: map, expected u8"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '[{"uri":[0],"name":"n"}]'), 200, '{"error":{"code":-32602,"message":"Invalid params: invalid type: sequence, expected a string"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '[{"freeze_authority":{},"name":"n"}]'), 200, '{"error":{"code":-32602,"message":"Invalid params: invalid type: map, expected a string"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '[{"":1,"a":[1]}]'), 200, '{"error":{"code":-32602,"message":"Invalid params: missing field `name`"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '{"name":"n"}'), 200, '{"error":{"code":-32602,"message":"Invalid params: invalid type: null, expected struct CreateTokenRequest"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '[[0],{"name":"n"}]'), 200, '{"error":{"code":-32602,"message":"Invalid params: invalid length 1, expected struct CreateTokenRequest with 7 elements"},"id":1,"jsonrpc":"2.0"}'),
    (R % ("createToken", '["n"]'), 200, '{"error":{"code":-32602,"message":"Invalid params: invalid type: string \\"n\\", expected struct CreateTokenRequest"},"id":1,"jsonrpc":"2.0"}'),
    # batches and other top-level arrays
    ("[" + ",".join(['{"jsonrpc":"2.0","id":1,"method":"getBalance","params":["a"]}'] * 5) + "]", 422, 'invalid length 5, expected an array of 3 or 4 elements'),
    ("[" + ",".join(['{"jsonrpc":"2.0","id":1,"method":"getBalance","params":["a"]}'] * 3) + "]", 422, 'invalid type: map, expected a string'),
    ("[" + ",".join(['{"jsonrpc":"2.0","id":1,"method":"getBalance","params":["a"]}'] * 1) + "]", 422, 'invalid length 1, expected an array of 3 or 4 elements'),
    ("[]", 422, 'invalid length 0, expected an array of 3 or 4 elements'),
    ('["2.0",1,"getBalance",["h2p-unknown"],5]', 422, 'invalid length 5, expected an array of 3 or 4 elements'),
    ('["2.0",1,"getBalance",[[0],"h2p-unknown"]]', 200, '{"error":{"code":-32602,"message":"Invalid address"},"id":1,"jsonrpc":"2.0"}'),
    ('["2.0",1,"getBalance",["h2p-unknown",[0],[0],[0],[0]]]', 200, '{"id":1,"jsonrpc":"2.0","result":{"context":{"slot":0},"value":0}}'),
    ('["2.0",[{"b":0,"a":[1]}],"getFoo",[[1]]]', 200, '{"error":{"code":-32601,"message":"Method not found: getFoo"},"id":[{"a":[1],"b":0}],"jsonrpc":"2.0"}'),
    ('["2.0",[{"b":0}],"getFoo",[[1]],1]', 422, 'invalid length 5, expected an array of 3 or 4 elements'),
    ('[[1],1,"getFoo"]', 422, 'invalid type: sequence, expected a string'),
    ('[{"a":1},1,"getFoo"]', 422, 'invalid type: map, expected a string'),
    ('["2.0",1,[1]]', 422, 'invalid type: sequence, expected a string'),
    ('["2.0",1,{"a":[1]},[1]]', 422, 'invalid type: map, expected a string'),
    ('[1,1,"getFoo"]', 422, 'invalid type: integer `1`, expected a string'),
    # object documents: members other than the four, duplicates, odd kinds
    ('{"jsonrpc":{},"id":1,"method":"getSlot"}', 422, 'invalid type: map, expected a string'),
    ('{"jsonrpc":[[0]],"id":1,"method":"getSlot"}', 422, 'invalid type: sequence, expected a string'),
    ('{"jsonrpc":"2.0","id":1,"method":{"a":[0]}}', 422, 'invalid type: map, expected a string'),
    ('{"jsonrpc":"2.0","id":1,"id":2,"method":"getSlot"}', 422, 'duplicate field `id`'),
    ('{"jsonrpc":"2.0","id":1,"method":"getSlot","method":[1]}', 422, 'duplicate field `method`'),
    ('{"jsonrpc":"2.0","id":1,"method":"getSlot","params":[1],"params":[[0]]}', 422, 'duplicate field `params`'),
    ('{"jsonrpc":"2.0","params":[1],"id":1,"params":[[0]],"method":"getSlot"}', 422, 'duplicate field `params`'),
    ('{"jsonrpc":"2.0","method":[1],"method":"getSlot","id":1}', 422, 'invalid type: sequence, expected a string'),
    ('{"x":[[0]],"jsonrpc":"2.0","id":[{"b":1,"a":0}],"method":"getFoo","params":[1],"y":{"id":[1]}}', 200, '{"error":{"code":-32601,"message":"Method not found: getFoo"},"id":[{"a":0,"b":1}],"jsonrpc":"2.0"}'),
    ('{"jsonrpc":"2.0","method":"getSlot","params":[[0],[0]]}', 422, 'missing field `id`'),
    ('{"jsonrpc":"2.0","method":"getSlot","id":1,"jsonrpc":"1.0","zzz":[1,2,{"a":[0]}]}', 422, 'duplicate field `jsonrpc`'),
    ('{"id":{"params":[1]},"method":"getFoo","jsonrpc":"2.0","params":{"id":[{"b":1,"a":2}]}}', 200, '{"error":{"code":-32601,"message":"Method not found: getFoo"},"id":{"params":[1]},"jsonrpc":"2.0"}'),
    ('{"jsonrpc":"2.0","id":1}', 422, 'missing field `method`'),
    ('{}', 422, 'missing field `jsonrpc`'),
    ('7', 422, 'invalid type: integer `7`, expected struct RpcRequest'),
    ('"x"', 422, 'invalid type: string "x", expected struct RpcRequest'),
    ('null', 422, 'invalid type: null, expected struct RpcRequest'),
    # refusals from the parser inside what is not kept
    ('{"jsonrpc":"2.0","id":1,"method":"getSlot","params":[1,2,3,4,[1,]]}', 400, 'syntax error at line 1 column 65'),
    ('{"jsonrpc":"2.0","id":1,"method":"getSlot","params":[1,2,3,4,"\\x"]}', 400, 'syntax error at line 1 column 64'),
    ('{"jsonrpc":"2.0","id":1,"method":"getSlot","params":[1,2,3,4,"\xff"]}', 400, 'syntax error at line 1 column 63'),
    ('{"jsonrpc":"2.0","id":1,"method":"getSlot","params":[1,2,3,4,' + "[" * 130 + "]" * 130 + "]}", 400, 'recursion limit exceeded at line 1 column 188'),
    ('{"jsonrpc":"2.0","id":1,"method":"getSlot","x":' + "[" * 127 + "]" * 127 + "}", 200, '{"id":1,"jsonrpc":"2.0","result":0}'),
    ('{"jsonrpc":"2.0","id":1,"method":"getSlot","x":' + "[" * 128 + "]" * 128 + "}", 400, 'recursion limit exceeded at line 1 column 175'),
    ('{"jsonrpc":"2.0","id":1,"method":"getSlot","x":[1e999]}', 200, '{"id":1,"jsonrpc":"2.0","result":0}'),
    ('{"jsonrpc":"2.0","id":1,"method":"getSlot","params":[[["\\ud800"]]]}', 400, 'syntax error at line 1 column 63'),
    ('[1,2,3,4,5,[1,]]', 400, 'syntax error at line 1 column 15'),
    ('{"jsonrpc":"2.0","id":1,"method":"getSlot","params":[1,2,3,4,5]} x', 400, 'trailing characters at line 1 column 66'),
]


@pytest.mark.parametrize("padded", [False, True], ids=["as-is", "padded"])
@pytest.mark.parametrize("body, status, answer", CASES, ids=[str(i) for i in range(len(CASES))])
def test_odd_request_shape_is_answered_exactly(client, body, status, answer, padded):
    sent = body.encode("latin-1") + (b" " * PADDED_BYTES if padded else b"")
    r = client.request("POST", "/", sent, JSON)
    expected = answer if status == 200 else PREFIXES[status] + answer
    assert (r.status, r.body) == (status, expected.encode())
