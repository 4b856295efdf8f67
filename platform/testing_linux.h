// What the Linux back end offers a test that runs the command again and again in one process (the
// fuzz target of the real back end), and nothing else. Internal to platform/ and that test.
#pragma once

// Sets everything the back end keeps between calls back to how a fresh process has it, but for the
// limit on open files, which it raises once per process; makes `consoleFd` the terminal that the
// console writes to. Closes no descriptor. Only while no thread deletes ahead (after EndDeletion).
void ResetLinuxBackEnd(int consoleFd);
