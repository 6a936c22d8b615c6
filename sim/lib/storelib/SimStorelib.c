/* Stand-in of the controller vendor's storelib: one command entry. */
int ProcessLibCommand(void* command) {
    (void)command;
    return 0;
}
