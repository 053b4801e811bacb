# Warning and sanitizer flags for code built for this machine.
option(SIEVE_SANITIZE "Build host code with AddressSanitizer and UndefinedBehaviorSanitizer" ON)

set(SIEVE_HOST_WARNINGS -Wall -Wextra -Werror=return-type)
if(SIEVE_SANITIZE)
  set(SIEVE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
else()
  set(SIEVE_SANITIZER_FLAGS)
endif()

# sieve_host_target(<target>): warnings and sanitizers on one of our host targets.
function(sieve_host_target target)
  target_compile_options(${target} PRIVATE ${SIEVE_HOST_WARNINGS} ${SIEVE_SANITIZER_FLAGS})
  target_link_options(${target} PRIVATE ${SIEVE_SANITIZER_FLAGS})
endfunction()
