// The entry of a layer's link guard (cmake/layers.cmake): the guard is only
// linked, never run; its layer's objects are all linked in around this.
int main() { return 0; }
