/*
 * Process entry point; hands the arguments on and returns the resulting exit code.
 */
#include "service/OskaSessionHandlerMain.h"

int main(int argc, char** argv) { return oska::session_handler::OskaSessionHandlerMain(argc, argv); }
