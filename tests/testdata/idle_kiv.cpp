// A broken kiv: accepts any command line, reads nothing, writes nothing and
// exits 0. The suite must fail every case that needs kiv to act, with the
// same messages on every platform.
int main() {
  return 0;
}
