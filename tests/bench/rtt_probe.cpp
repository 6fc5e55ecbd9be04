// Raw request-reply round trip to a device over TCP: the model query's bytes
// sent and its answer read on a plain socket, no library in between. Prints
// the mean round trip in microseconds. Usage: rtt_probe ADDRESS PORT [COUNT]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: rtt_probe ADDRESS PORT [COUNT]\n");
        return 2;
    }
    const int count = argc > 3 ? std::atoi(argv[3]) : 2000;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
    if (inet_pton(AF_INET, argv[1], &addr.sin_addr) != 1 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) {
        std::perror("rtt_probe: connect");
        return 1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const unsigned char request[5] = {6, 3, 3, 0x48, 0x20};
    auto once = [&] {
        if (send(fd, request, sizeof request, 0) != sizeof request)
            return false;
        unsigned char answer[6];
        size_t got = 0;
        while (got < sizeof answer) {
            ssize_t n = recv(fd, answer + got, sizeof answer - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    };
    for (int i = 0; i < 100; ++i)
        once();
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        if (!once()) {
            std::fprintf(stderr, "rtt_probe: device stopped answering\n");
            return 1;
        }
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / count;
    std::printf("%.2f\n", us);
    close(fd);
    return 0;
}
