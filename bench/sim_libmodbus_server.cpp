// A libmodbus TCP server to compare the simulator with: single-threaded,
// every connection served from one select loop. Usage: <port>
#include <modbus/modbus.h>

#include <sys/select.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <port>\n", argv[0]);
        return 2;
    }
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", std::atoi(argv[1]));
    // Each of the four tables gets 65536 entries, so every 16-bit address a request can name lies
    // inside the mapping.
    modbus_mapping_t* map = modbus_mapping_new(65536, 65536, 65536, 65536);
    if (!ctx || !map) return 1;
    int listener = modbus_tcp_listen(ctx, 64);
    if (listener < 0) return 1;
    fd_set all;
    FD_ZERO(&all);
    FD_SET(listener, &all);
    int max_fd = listener;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    for (;;) {
        // select overwrites the set it is given, so each pass waits on a copy and `all` keeps the
        // full list of watched descriptors.
        fd_set ready = all;
        if (select(max_fd + 1, &ready, nullptr, nullptr, nullptr) < 0) return 1;
        for (int fd = 0; fd <= max_fd; ++fd) {
            if (!FD_ISSET(fd, &ready)) continue;
            if (fd == listener) {
                int c = accept(listener, nullptr, nullptr);
                if (c < 0) continue;
                FD_SET(c, &all);
                if (c > max_fd) max_fd = c;
                continue;
            }
            // One context serves every connection, so it is pointed at the ready descriptor before
            // each receive, and the reply goes back on the same socket.
            modbus_set_socket(ctx, fd);
            int n = modbus_receive(ctx, query);
            if (n > 0) {
                modbus_reply(ctx, query, n, map);
            } else if (n == -1) {
                // Only -1 drops the connection; a zero result leaves it in the set.
                close(fd);
                FD_CLR(fd, &all);
            }
        }
    }
}
