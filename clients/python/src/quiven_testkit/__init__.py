"""Test-suite kit for the Quiven RPC Server: a pytest plugin (quiven_testkit.plugin),
a client with snapshot, fixture, clock and balance helpers, and a /ws subscriber."""
from .client import Client, RpcError, TransportError
from .methods import DEV_METHODS, METHODS
from .server import Server, ServerError, find_binary, start_server
from .ws import ConnectionClosed, Subscription

__all__ = [
    "Client",
    "ConnectionClosed",
    "DEV_METHODS",
    "METHODS",
    "RpcError",
    "Server",
    "ServerError",
    "Subscription",
    "TransportError",
    "find_binary",
    "start_server",
]
