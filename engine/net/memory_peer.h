// The other end of a connection held in memory: what a client sends and
// what the server sent back, read and written by the transport as a
// socket's bytes would be (memory_transport.h serves a whole connection).
#ifndef QV_MEMORY_PEER_H
#define QV_MEMORY_PEER_H

#include <stddef.h>

// A peer whose bytes come and go while the request runs, instead of lying
// in whole buffers: read waits for bytes (0: the client has sent all), and
// write for room (-1: the client has gone).
struct memory_channel {
    int (*read)(void *context, char *into, int room);
    int (*write)(void *context, const char *bytes, int length);
    void *context;
};

struct memory_peer {
    const memory_channel *channel;  // set: every byte goes through it instead
    const char *input;              // what the client sends, then it stops sending
    size_t input_length;
    size_t taken;   // of the input, read by the server so far
    int read_size;  // the most one read gives (0: all there is), as a
                    // client whose bytes come in pieces
    char *output;   // what the server sent (malloc'ed, owned; may be null)
    size_t output_length;
    size_t output_room;
};

// Count read, 0 when the input is used up (the client closed).
int memory_read(memory_peer *peer, char *into, int room);
// Takes all of it: count, or -1 when out of memory.
int memory_write(memory_peer *peer, const char *bytes, int length);
// 1 when a read or write would go ahead at once, 0 when it would wait
// for ever (nothing more will come).
int memory_ready(const memory_peer *peer, int want_write);
void free_memory_peer(memory_peer *peer);

#endif
