#ifndef RPCWIRE_H
#define RPCWIRE_H

/* The datagram of the local RPC, framed by hand so that the benchmarks measure
 * the service and not a codec of its own:
 *   00 'y' 'b' 01 01 | n (int32 LE) | m (int32 LE) | ff ff ff | n bytes JSON | m bytes
 * The request and the reply are those of "agent_version"; the C floor server
 * sends the service's reply byte for byte, so both answers have the same size. */

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#define RPC_HEADER_SIZE 16
#define RPC_REQUEST_JSON "{\"cmd\":\"agent_version\"}"
#define RPC_REPLY_JSON "{\"err\":0,\"results\":{\"id\":\"R6EDIZOVAV\",\"name\":\"sysrenew\",\"version\":\"6.x\"}}"

static inline void rpc_put_length(unsigned char *at, uint32_t value)
{
    at[0] = (unsigned char)(value & 0xffU);
    at[1] = (unsigned char)((value >> 8) & 0xffU);
    at[2] = (unsigned char)((value >> 16) & 0xffU);
    at[3] = (unsigned char)((value >> 24) & 0xffU);
}

static inline int32_t rpc_get_length(const unsigned char *at)
{
    return (int32_t)((uint32_t)at[0] | (uint32_t)at[1] << 8 | (uint32_t)at[2] << 16 | (uint32_t)at[3] << 24);
}

/* Writes the datagram of json into out, which holds RPC_HEADER_SIZE + strlen(json)
 * bytes; returns its size. */
static inline size_t rpc_frame(unsigned char *out, const char *json)
{
    const size_t n = strlen(json);
    out[0] = 0x00;
    out[1] = 'y';
    out[2] = 'b';
    out[3] = 0x01;
    out[4] = 0x01;
    rpc_put_length(out + 5, (uint32_t)n);
    rpc_put_length(out + 9, 0);
    out[13] = 0xff;
    out[14] = 0xff;
    out[15] = 0xff;
    memcpy(out + RPC_HEADER_SIZE, json, n);
    return RPC_HEADER_SIZE + n;
}

/* The size of the datagram at the start of buffer once it is all there, 0 while
 * it is incomplete, -1 when the bytes are not a datagram. The keep-alive
 * 00 'k' 'a' 00 counts as a datagram of 4 bytes. */
static inline long rpc_datagram_size(const unsigned char *buffer, size_t size)
{
    static const unsigned char keepalive[4] = {0x00, 'k', 'a', 0x00};
    if (size < 4)
        return 0;
    if (memcmp(buffer, keepalive, 4) == 0)
        return 4;
    if (buffer[0] != 0x00 || buffer[1] != 'y' || buffer[2] != 'b')
        return -1;
    if (size < RPC_HEADER_SIZE)
        return 0;
    const int32_t n = rpc_get_length(buffer + 5);
    const int32_t m = rpc_get_length(buffer + 9);
    if (n < 0 || m < 0)
        return -1;
    const long total = (long)RPC_HEADER_SIZE + n + m;
    return (size_t)total <= size ? total : 0;
}

#endif
