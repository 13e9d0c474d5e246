// The phone's side of the stream protocols on loopback, for the suites.
//
// As the phone of the client methods it listens and accepts the client's connection; as the phone of
// the server methods it connects to the client's server. Once connected, a reader thread records
// every byte the client sends (requests, commands), and streams are sent from a sender thread in
// pieces of any size, so the test thread never blocks on a client that does not read. close() ends
// the connection at any point. All members are called from the test thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/phone/phone_side.h"  // stream_header_bytes

class PhoneStandin {
public:
    PhoneStandin() = default;
    ~PhoneStandin();
    PhoneStandin(const PhoneStandin&) = delete;
    PhoneStandin& operator=(const PhoneStandin&) = delete;

    // Listens on 127.0.0.1 at an ephemeral port (or the given one); returns the port, 0 on failure.
    int listen(int port = 0);
    // Accepts the client's connection; false after timeout_ms.
    bool accept(int timeout_ms = 5000);
    // Accepts a further connection on the port that `listener` listens on (a second phone link).
    bool accept_from(PhoneStandin& listener, int timeout_ms = 5000);
    // Connects to a server on 127.0.0.1:port, retrying until timeout_ms has passed.
    bool connect(int port, int timeout_ms = 5000);

    // Waits until at least count bytes have arrived from the client.
    bool wait_received(size_t count, int timeout_ms = 5000);
    std::vector<uint8_t> received();
    std::string received_text();
    // Waits until the client has closed or shut down its side.
    bool wait_peer_closed(int timeout_ms = 5000);

    // Sends bytes in pieces of `piece` bytes (all at once when 0) from the sender thread, in order
    // after anything queued before. With close_after the connection is closed when they have gone.
    void send(std::vector<uint8_t> bytes, size_t piece = 0, bool close_after = false);
    void send_header(int width, int height, int mode);
    // Waits until everything queued has been sent (or sending failed).
    bool wait_sent(int timeout_ms = 10000);
    // Closes the connection at once (a queued stream stops).
    void close();
    bool connected() const { return socket_ != -1; }

private:
    void start_threads();
    void reader_loop();
    void sender_loop();

    int listen_socket_ = -1;
    int socket_ = -1;
    std::thread reader_;
    std::thread sender_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<uint8_t> received_;
    bool peer_closed_ = false;
    struct Job {
        std::vector<uint8_t> bytes;
        size_t piece;
        bool close_after;
    };
    std::vector<Job> jobs_;
    bool sending_ = false;
    bool stopping_ = false;
};

// A loopback port on which nothing listens at the moment of the call.
int free_loopback_port();
