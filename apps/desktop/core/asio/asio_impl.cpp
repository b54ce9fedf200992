// Asio and its TLS layer, compiled once for the whole program.
#include <asio/impl/src.hpp>
#include <asio/ssl/impl/src.hpp>
