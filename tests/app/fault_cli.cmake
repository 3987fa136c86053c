# End-to-end checks of the fault reporter in the vdnative binary: the fault self-test, its
# child numbers, and an interrupt delivered to a running vdnative (the launcher makes the
# signal pending across exec, so it is taken by the interrupt waiter and never races the
# start-up; --fault-selftest keeps the run busy meanwhile).
add_executable(fault_interrupt_launch ${CMAKE_CURRENT_LIST_DIR}/fault_interrupt_launch.c)

add_test(NAME fault_cli.selftest
  COMMAND bash -c "d=$(mktemp -d) && VD_LOG_DIR=$d \"$0\" --no-window --fault-selftest > $d/out 2>&1; s=$?; cat $d/out; grep -q 'fault-selftest: PASSED -- 0 failure' $d/out && [ $s -eq 0 ]"
          $<TARGET_FILE:vdnative>)
add_test(NAME fault_cli.control_child
  COMMAND bash -c "d=$(mktemp -d) && VD_LOG_DIR=$d \"$0\" --no-window --fault-selftest-child=5 > $d/out 2>&1; s=$?; ! grep -q '\\*\\*\\*' $d/out && [ $s -eq 0 ]"
          $<TARGET_FILE:vdnative>)
add_test(NAME fault_cli.child_out_of_range
  COMMAND bash -c "d=$(mktemp -d) && VD_LOG_DIR=$d \"$0\" --no-window --fault-selftest-child=6 > /dev/null 2>&1; [ $? -eq 2 ]"
          $<TARGET_FILE:vdnative>)
add_test(NAME fault_cli.segv_child
  COMMAND bash -c "d=$(mktemp -d) && VD_LOG_DIR=$d \"$0\" --no-window --fault-selftest-child=4 > $d/out 2>&1; s=$?; cat $d/out; grep -q 'SIGSEGV at 0x10' $d/out && ls $d/crash-*.txt > /dev/null && [ $s -eq 3 ]"
          $<TARGET_FILE:vdnative>)
foreach(sig 2 15 1)
  add_test(NAME fault_cli.interrupt_${sig}
    COMMAND bash -c "d=$(mktemp -d) && VD_LOG_DIR=$d \"$0\" ${sig} \"$1\" --no-window --fault-selftest > $d/out 2>&1; s=$?; cat $d/out; grep -q 'vdnative was INTERRUPTED' $d/out && [ $s -eq 4 ]"
            $<TARGET_FILE:fault_interrupt_launch> $<TARGET_FILE:vdnative>)
endforeach()
set_tests_properties(fault_cli.selftest fault_cli.control_child fault_cli.child_out_of_range fault_cli.segv_child
  fault_cli.interrupt_2 fault_cli.interrupt_15 fault_cli.interrupt_1 PROPERTIES TIMEOUT 60)
