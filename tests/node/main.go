// tunnel-node: a small tunnel node for the tests. It accepts smux sessions on a
// TCP port and, depending on -mode, either speaks the tunnel protocol on each
// stream (sealed handshake, then sealed data frames) or works on raw stream bytes.
//
// The first line on stdout is "listening on HOST:PORT". Every handshake read
// is printed as one JSON line with its six fields. Diagnostics go to stderr.
package main

import (
	"bufio"
	"crypto/rand"
	"encoding/binary"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"os/exec"
	"strconv"
	"sync"
	"time"

	"github.com/xtaci/smux"
	"golang.org/x/crypto/chacha20poly1305"
	"golang.org/x/sys/unix"
)

var (
	listenAddr   = flag.String("listen", "127.0.0.1:0", "TCP address to accept smux sessions on")
	mode         = flag.String("mode", "echo", "echo | burst | close-after | silent | tun | smux-echo | smux-send")
	nodeKey      = flag.String("key", "", "the node's cipher: the pre-shared handshake key (32 bytes)")
	defCipher    = flag.String("default-cipher", "7e3a9c1f5b2d8a4e6c0f3b7d9e1a5c2f", "cipher used instead of a -key of 5 characters or fewer")
	separators   = flag.String("separators", "|||", "the three separator characters of the data-key text")
	count        = flag.Int("count", 10, "burst: data frames to send; close-after: frames to echo before closing the stream")
	size         = flag.Int("size", 1400, "burst: packet size in bytes; smux-send: bytes per write")
	sendBytes    = flag.Int64("bytes", 0, "smux-send: stream bytes to send")
	closeStream  = flag.Bool("close-stream", false, "smux-send: close the stream after sending")
	closeSession = flag.Bool("close-session", false, "smux-send: close the whole session (TCP) after sending")
	keepAlive    = flag.Bool("keepalive", true, "send keep-alive frames and close silent sessions")
	kaInterval   = flag.Duration("keepalive-interval", 10*time.Second, "keep-alive interval")
	kaTimeout    = flag.Duration("keepalive-timeout", 30*time.Second, "keep-alive timeout")
	watchStdin   = flag.Bool("exit-on-stdin-eof", false, "exit when stdin reaches its end (the test that started us is gone)")
	tunName      = flag.String("tun", "", "tun: name of the TUN device to create for the opened packets")
	tunAddr      = flag.String("tun-addr", "", "tun: address/prefix to give the device (it is also brought up); empty: left to the caller")
)

var stdoutMu sync.Mutex

func printLine(s string) {
	stdoutMu.Lock()
	defer stdoutMu.Unlock()
	fmt.Fprintln(os.Stdout, s)
}

func logf(format string, v ...interface{}) {
	fmt.Fprintf(os.Stderr, "tunnel-node: "+format+"\n", v...)
}

func main() {
	flag.Parse()
	switch *mode {
	case "echo", "burst", "close-after", "silent", "smux-echo", "smux-send":
	case "tun":
		if err := openTun(); err != nil {
			logf("tun: %v", err)
			os.Exit(1)
		}
	default:
		logf("unknown mode %q", *mode)
		os.Exit(2)
	}
	if len([]rune(*separators)) != 3 {
		logf("-separators needs exactly three characters")
		os.Exit(2)
	}
	ln, err := net.Listen("tcp", *listenAddr)
	if err != nil {
		logf("listen: %v", err)
		os.Exit(1)
	}
	printLine("listening on " + ln.Addr().String())
	if *watchStdin {
		go func() {
			io.Copy(io.Discard, os.Stdin)
			os.Exit(0)
		}()
	}
	for {
		conn, err := ln.Accept()
		if err != nil {
			logf("accept: %v", err)
			os.Exit(1)
		}
		go serveConn(conn)
	}
}

func serveConn(conn net.Conn) {
	cfg := smux.DefaultConfig()
	// A silent node must not even send keep-alives, so the client's own
	// liveness check has nothing to see.
	cfg.KeepAliveDisabled = !*keepAlive || *mode == "silent"
	cfg.KeepAliveInterval = *kaInterval
	cfg.KeepAliveTimeout = *kaTimeout
	sess, err := smux.Server(conn, cfg)
	if err != nil {
		logf("smux server: %v", err)
		conn.Close()
		return
	}
	defer sess.Close()
	for {
		stream, err := sess.AcceptStream()
		if err != nil {
			if err != io.EOF && !sess.IsClosed() {
				logf("accept stream: %v", err)
			}
			return
		}
		go serveStream(sess, stream)
	}
}

func serveStream(sess *smux.Session, s *smux.Stream) {
	switch *mode {
	case "smux-echo":
		io.Copy(s, s)
		s.Close()
		return
	case "smux-send":
		smuxSend(sess, s)
		return
	}
	link, err := openLink(s)
	if err != nil {
		logf("handshake: %v", err)
		sess.Close()
		return
	}
	switch *mode {
	case "echo":
		link.echo(-1)
		sess.Close()
	case "close-after":
		link.echo(*count)
		s.Close()
	case "burst":
		link.burst(*count, *size)
		link.drain()
		sess.Close()
	case "silent":
		// Neither reads nor writes: the client must notice the silence itself.
		<-s.GetDieCh()
	case "tun":
		tunServe(link)
		sess.Close()
	}
}

// smuxSend writes -bytes bytes of a counting pattern (byte i = i mod 251), then
// closes what it was told to close, then discards whatever arrives.
func smuxSend(sess *smux.Session, s *smux.Stream) {
	chunk := make([]byte, *size)
	var sent int64
	for sent < *sendBytes {
		n := int64(len(chunk))
		if rest := *sendBytes - sent; rest < n {
			n = rest
		}
		for i := int64(0); i < n; i++ {
			chunk[i] = byte((sent + i) % 251)
		}
		if _, err := s.Write(chunk[:n]); err != nil {
			logf("smux-send: %v", err)
			sess.Close()
			return
		}
		sent += n
	}
	if *closeSession {
		sess.Close()
		return
	}
	if *closeStream {
		s.Close()
		return
	}
	io.Copy(io.Discard, s)
	s.Close()
}

// ---------------------------------------------------------------------------
// Tunnel protocol

var magic = [4]byte{0x98, 0x65, 0x32, 0x12}

const (
	cmdHandshake = 1
	cmdData      = 2
)

type handshake struct {
	Identity   string `json:"identity"`
	InternalIP string `json:"internal_ip"`
	ClusterID  uint32 `json:"cluster_id"`
	Email      string `json:"email"`
	GOOS       string `json:"goos"`
	GOARCH     string `json:"goarch"`
}

type link struct {
	writeMu sync.Mutex // one sealed frame at a time on the stream
	s       *smux.Stream
	r       *bufio.Reader
	dataKey []byte
	peerIP  net.IP // the client's tunnel address
}

// nodeCipher is the cipher the node runs with, after the default substitution.
func nodeCipher() string {
	if len(*nodeKey) <= 5 {
		return *defCipher
	}
	return *nodeKey
}

// dataKey builds the per-client key: first five characters of the cipher,
// cluster id, token and tunnel address joined by the three separators, cut or
// zero-filled to 32 bytes.
func dataKey(cipher string, hs *handshake) []byte {
	sep := []rune(*separators)
	text := cipher[:5] + string(sep[0]) + strconv.FormatUint(uint64(hs.ClusterID), 10) + string(sep[1]) +
		hs.Identity + string(sep[2]) + hs.InternalIP
	key := make([]byte, 32)
	copy(key, text)
	return key
}

func readFrame(r io.Reader) (version, cmd byte, body []byte, err error) {
	var hdr [8]byte
	if _, err = io.ReadFull(r, hdr[:]); err != nil {
		return
	}
	if hdr[0] != magic[0] || hdr[1] != magic[1] || hdr[2] != magic[2] || hdr[3] != magic[3] {
		err = errors.New("invalid protocol")
		return
	}
	version, cmd = hdr[4], hdr[5]
	body = make([]byte, binary.BigEndian.Uint16(hdr[6:8]))
	_, err = io.ReadFull(r, body)
	return
}

func open(key, body []byte) ([]byte, error) {
	if len(body) < 12 {
		return nil, errors.New("too short encrypt data")
	}
	aead, err := chacha20poly1305.New(key)
	if err != nil {
		return nil, err
	}
	return aead.Open(nil, body[:12], body[12:], nil)
}

// seal returns a whole sealed frame: header, nonce, ciphertext and tag.
func seal(key []byte, cmd byte, plain []byte) ([]byte, error) {
	aead, err := chacha20poly1305.New(key)
	if err != nil {
		return nil, err
	}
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

func openLink(s *smux.Stream) (*link, error) {
	r := bufio.NewReaderSize(s, 65536+8)
	version, cmd, body, err := readFrame(r)
	if err != nil {
		return nil, err
	}
	if cmd != cmdHandshake {
		return nil, errors.New("invalid handshake")
	}
	cipher := nodeCipher()
	plain := body
	if version != 1 {
		if plain, err = open([]byte(cipher), body); err != nil {
			return nil, err
		}
	}
	var hs handshake
	if err := json.Unmarshal(plain, &hs); err != nil {
		return nil, err
	}
	line, _ := json.Marshal(&hs)
	printLine(string(line))
	return &link{s: s, r: r, dataKey: dataKey(cipher, &hs), peerIP: net.ParseIP(hs.InternalIP).To4()}, nil
}

func (l *link) readPacket() ([]byte, error) {
	version, cmd, body, err := l.readFrame()
	if err != nil {
		return nil, err
	}
	if cmd != cmdData {
		return nil, errors.New("invalid tunnel packet")
	}
	if version == 1 {
		return body, nil
	}
	return open(l.dataKey, body)
}

func (l *link) readFrame() (byte, byte, []byte, error) { return readFrame(l.r) }

func (l *link) writePacket(p []byte) error {
	frame, err := seal(l.dataKey, cmdData, p)
	if err != nil {
		return err
	}
	l.writeMu.Lock()
	defer l.writeMu.Unlock()
	_, err = l.s.Write(frame)
	return err
}

// echo answers ICMP echo requests and sends every other packet back as it came;
// limit < 0 means no limit.
func (l *link) echo(limit int) {
	for n := 0; limit < 0 || n < limit; n++ {
		p, err := l.readPacket()
		if err != nil {
			if err != io.EOF {
				logf("read packet: %v", err)
			}
			return
		}
		if err := l.writePacket(echoReply(p)); err != nil {
			logf("write packet: %v", err)
			return
		}
	}
}

func (l *link) burst(n, size int) {
	for i := 0; i < n; i++ {
		if err := l.writePacket(burstPacket(l.peerIP, i, size)); err != nil {
			logf("burst: %v", err)
			return
		}
	}
}

func (l *link) drain() {
	for {
		if _, err := l.readPacket(); err != nil {
			return
		}
	}
}

func checksum(b []byte) uint16 {
	var sum uint32
	for i := 0; i+1 < len(b); i += 2 {
		sum += uint32(b[i])<<8 | uint32(b[i+1])
	}
	if len(b)%2 == 1 {
		sum += uint32(b[len(b)-1]) << 8
	}
	for sum > 0xffff {
		sum = sum>>16 + sum&0xffff
	}
	return ^uint16(sum)
}

// echoReply turns an IPv4 ICMP echo request into its reply; anything else is
// returned unchanged.
func echoReply(p []byte) []byte {
	if len(p) < 20 || p[0]>>4 != 4 {
		return p
	}
	ihl := int(p[0]&0x0f) * 4
	total := int(binary.BigEndian.Uint16(p[2:4]))
	if ihl < 20 || total > len(p) || total < ihl+8 || p[9] != 1 || p[ihl] != 8 {
		return p
	}
	out := append([]byte(nil), p[:total]...)
	var src [4]byte
	copy(src[:], out[12:16])
	copy(out[12:16], out[16:20])
	copy(out[16:20], src[:])
	out[8] = 64 // TTL
	out[10], out[11] = 0, 0
	binary.BigEndian.PutUint16(out[10:12], checksum(out[:ihl]))
	icmp := out[ihl:]
	icmp[0] = 0 // echo reply
	icmp[2], icmp[3] = 0, 0
	binary.BigEndian.PutUint16(icmp[2:4], checksum(icmp))
	return out
}

// burstPacket is an IPv4 UDP datagram of size bytes from 10.0.0.1:9 to the
// client's tunnel address, its payload starting with the 4-byte sequence number.
func burstPacket(dst net.IP, seq, size int) []byte {
	if size < 32 {
		size = 32
	}
	p := make([]byte, size)
	p[0] = 0x45
	binary.BigEndian.PutUint16(p[2:4], uint16(size))
	p[8] = 64
	p[9] = 17
	copy(p[12:16], net.IPv4(10, 0, 0, 1).To4())
	if dst != nil {
		copy(p[16:20], dst)
	}
	binary.BigEndian.PutUint16(p[10:12], checksum(p[:20]))
	binary.BigEndian.PutUint16(p[20:22], 9)
	binary.BigEndian.PutUint16(p[22:24], 9)
	binary.BigEndian.PutUint16(p[24:26], uint16(size-20))
	binary.BigEndian.PutUint32(p[28:32], uint32(seq))
	for i := 32; i < size; i++ {
		p[i] = byte(i)
	}
	return p
}

// ---------------------------------------------------------------------------
// tun mode: packets opened from a client go to a TUN device; packets the device
// gives back are sealed to the client whose tunnel address is their destination.

var (
	tunFile *os.File
	linksMu sync.Mutex
	links   = map[string]*link{} // by the client's tunnel address
)

func openTun() error {
	if *tunName == "" {
		return errors.New("-tun names the device")
	}
	fd, err := unix.Open("/dev/net/tun", unix.O_RDWR|unix.O_CLOEXEC, 0)
	if err != nil {
		return err
	}
	ifr, err := unix.NewIfreq(*tunName)
	if err != nil {
		unix.Close(fd)
		return err
	}
	ifr.SetUint16(unix.IFF_TUN | unix.IFF_NO_PI)
	if err := unix.IoctlIfreq(fd, unix.TUNSETIFF, ifr); err != nil {
		unix.Close(fd)
		return err
	}
	tunFile = os.NewFile(uintptr(fd), "/dev/net/tun")
	if *tunAddr != "" {
		for _, args := range [][]string{{"addr", "add", *tunAddr, "dev", *tunName}, {"link", "set", *tunName, "up"}} {
			if out, err := exec.Command("ip", args...).CombinedOutput(); err != nil {
				return fmt.Errorf("ip %v: %v: %s", args, err, out)
			}
		}
	}
	go tunReadLoop()
	return nil
}

func tunReadLoop() {
	buf := make([]byte, 65535)
	for {
		n, err := tunFile.Read(buf)
		if err != nil {
			logf("tun read: %v", err)
			os.Exit(1)
		}
		p := buf[:n]
		if n < 20 || p[0]>>4 != 4 {
			continue
		}
		linksMu.Lock()
		l := links[net.IP(p[16:20]).String()]
		linksMu.Unlock()
		if l != nil {
			if err := l.writePacket(append([]byte(nil), p...)); err != nil {
				logf("tun to client: %v", err)
			}
		}
	}
}

// tunServe registers the link under its tunnel address and hands every packet
// it opens to the device until the stream ends.
func tunServe(l *link) {
	key := l.peerIP.String()
	linksMu.Lock()
	links[key] = l
	linksMu.Unlock()
	defer func() {
		linksMu.Lock()
		if links[key] == l {
			delete(links, key)
		}
		linksMu.Unlock()
	}()
	for {
		p, err := l.readPacket()
		if err != nil {
			if err != io.EOF {
				logf("read packet: %v", err)
			}
			return
		}
		if _, err := tunFile.Write(p); err != nil {
			logf("tun write: %v", err)
		}
	}
}
