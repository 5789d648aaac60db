// kettrane: the client kit. Changes the password or the forwarding of the user's mailbox through the
// site's POP3 server; "setup"/"install" and "remove"/"uninstall" add or remove its menu entries.
#include "Kettrane/dialog/ClientKitApp.h"

int main(int argc, char** argv) { return ClientKitApp::Run(argc, argv); }
