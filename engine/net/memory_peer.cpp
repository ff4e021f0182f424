// A connection's bytes in memory, as a socket would carry them.
#include <stdlib.h>
#include <string.h>

#include "net/memory_peer.h"

// Reads hand out a fixed input and writes gather in a growing buffer, unless a channel is set,
// which then carries both.
int memory_read(memory_peer *peer, char *into, int room) {
    if (peer->channel) return peer->channel->read(peer->channel->context, into, room);
    size_t left = peer->input_length - peer->taken;
    size_t n = left < (size_t)room ? left : (size_t)room;
    // With a read_size of 3 and room enough, ten bytes of input come as 3, 3, 3 and 1, then 0.
    if (peer->read_size > 0 && n > (size_t)peer->read_size) n = (size_t)peer->read_size;
    memcpy(into, peer->input + peer->taken, n);
    peer->taken += n;
    return (int)n;
}

int memory_write(memory_peer *peer, const char *bytes, int length) {
    if (peer->channel) return peer->channel->write(peer->channel->context, bytes, length);
    size_t wanted = peer->output_length + (size_t)length;
    if (wanted > peer->output_room) {
        // Doubles from 4096, so 5000 bytes wanted in an empty peer give a room of 8192.
        size_t room = peer->output_room ? peer->output_room : 4096;
        while (room < wanted) room *= 2;
        char *grown = static_cast<char *>(realloc(peer->output, room));
        // The old buffer and its counts still stand, and the peer still owns them.
        if (!grown) return -1;
        peer->output = grown;
        peer->output_room = room;
    }
    memcpy(peer->output + peer->output_length, bytes, (size_t)length);
    peer->output_length = wanted;
    return length;
}

int memory_ready(const memory_peer *peer, int want_write) {
    return want_write || peer->channel || peer->taken < peer->input_length;
}

void free_memory_peer(memory_peer *peer) {
    free(peer->output);
    peer->output = nullptr;
    // With both at zero, a later write starts a new buffer.
    peer->output_length = peer->output_room = 0;
}
