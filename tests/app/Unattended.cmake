# The program copied to an empty folder does its unattended work: a backup run at the saved minute, and the purge
# of old backup files at its start. Its wall clock is shifted with faketime so neither waits for real days or minutes.
if(TARGET corvessa AND TARGET corvessa-standin)
    add_test(NAME unattended_backup COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/unattended_backup.sh
             $<TARGET_FILE:corvessa> $<TARGET_FILE:corvessa-standin>)
    add_test(NAME backup_now COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/backup_now.sh $<TARGET_FILE:corvessa>
             $<TARGET_FILE:corvessa-standin>)
    set_tests_properties(backup_now PROPERTIES TIMEOUT 90)
    add_test(NAME purge_at_start COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/purge_at_start.sh $<TARGET_FILE:corvessa>)
    set_tests_properties(unattended_backup purge_at_start PROPERTIES RESOURCE_LOCK corvessa_instance TIMEOUT 120)
endif()
