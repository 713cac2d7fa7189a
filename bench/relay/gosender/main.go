// relay-go: the relay's sending pipeline written in Go, as a reference for the
// relay benchmark. One goroutine seals IPv4 packets into tunnel data frames and
// writes each to one smux stream over TCP, for a fixed time, then closes the
// stream. The first frame is a sealed handshake, as on a real link.
package main

import (
	"crypto/rand"
	"encoding/binary"
	"encoding/hex"
	"flag"
	"fmt"
	"net"
	"os"
	"time"

	"github.com/xtaci/smux"
	"golang.org/x/crypto/chacha20poly1305"
)

var (
	addr    = flag.String("addr", "", "the sink's TCP address")
	size    = flag.Int("size", 1400, "IP packet size in bytes")
	seconds = flag.Float64("seconds", 2, "how long to send")
	keyHex  = flag.String("key", "", "data key: 32 bytes as 64 hex digits")
)

var magic = [4]byte{0x98, 0x65, 0x32, 0x12}

// seal builds a sealed tunnel frame: header, nonce (wall-clock nanoseconds and
// four random bytes), ciphertext and tag.
func seal(aead interface {
	Seal(dst, nonce, plaintext, additionalData []byte) []byte
}, cmd byte, plain []byte) ([]byte, error) {
	frame := make([]byte, 8+12, 8+12+len(plain)+16)
	copy(frame, magic[:])
	frame[4], frame[5] = 2, cmd
	binary.BigEndian.PutUint16(frame[6:8], uint16(12+len(plain)+16))
	binary.BigEndian.PutUint64(frame[8:16], uint64(time.Now().UnixNano()))
	if _, err := rand.Read(frame[16:20]); err != nil {
		return nil, err
	}
	return aead.Seal(frame, frame[8:20], plain, nil), nil
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, "relay-go:", err)
	os.Exit(1)
}

func main() {
	flag.Parse()
	key, err := hex.DecodeString(*keyHex)
	if err != nil {
		fail(err)
	}
	aead, err := chacha20poly1305.New(key)
	if err != nil {
		fail(err)
	}
	conn, err := net.DialTimeout("tcp", *addr, 10*time.Second)
	if err != nil {
		fail(err)
	}
	sess, err := smux.Client(conn, smux.DefaultConfig())
	if err != nil {
		fail(err)
	}
	stream, err := sess.OpenStream()
	if err != nil {
		fail(err)
	}
	hs, err := seal(aead, 1, []byte(`{"identity":"bench","internal_ip":"10.8.0.2","cluster_id":1,"email":"","goos":"","goarch":""}`))
	if err != nil {
		fail(err)
	}
	if _, err := stream.Write(hs); err != nil {
		fail(err)
	}
	packet := make([]byte, *size)
	packet[0] = 0x45
	binary.BigEndian.PutUint16(packet[2:4], uint16(*size))
	packet[9] = 17
	for i := 20; i < len(packet); i++ {
		packet[i] = byte(i)
	}
	end := time.Now().Add(time.Duration(*seconds * float64(time.Second)))
	sent := 0
	for time.Now().Before(end) {
		for i := 0; i < 64; i++ {
			frame, err := seal(aead, 2, packet)
			if err != nil {
				fail(err)
			}
			if _, err := stream.Write(frame); err != nil {
				fail(err)
			}
			sent++
		}
	}
	stream.Close()
	// Give the FIN time to leave before the session goes.
	time.Sleep(200 * time.Millisecond)
	sess.Close()
	fmt.Println(sent)
}
