/*
 * A stand-in for DSM's libsynosdk.so, for the bridges' tests: it exports the two functions the
 * bridges call and answers them from a file the test writes, /tmp/corvane-synosdk/answers (a
 * fixed path, since the bridges run with an environment of only LANG and LC_ALL). One rule a line,
 * fields separated by single spaces, the first matching line wins:
 *
 *   admin USER RESULT               SLIBGroupIsAdminGroupMem(USER, 1)
 *   priv USER APP ADDRESS RESULT    SLIBAppPrivUserHas(USER, APP, ADDRESS)
 *
 * RESULT is any decimal int, so a test can script an answer the bridges must refuse (7, -1).
 * Anyone not listed, and everyone when the file is missing, gets 0. SLIBGroupIsAdminGroupMem
 * answers 99 when its second argument is not 1.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ANSWERS "/tmp/corvane-synosdk/answers"

/* Splits `line` in place at single spaces into at most `max` fields; returns how many. */
static int split(char* line, char** fields, int max) {
  line[strcspn(line, "\n")] = '\0';
  int count = 0;
  for (char* at = line; count < max;) {
    fields[count++] = at;
    char* space = strchr(at, ' ');
    if (space == NULL) break;
    *space = '\0';
    at = space + 1;
  }
  return count;
}

/* The RESULT of the first rule whose kind and keys equal `keys`, or 0. */
static int lookup(const char* kind, const char* const* keys, int key_count) {
  FILE* file = fopen(ANSWERS, "r");
  if (file == NULL) return 0;
  char* line = NULL;
  size_t capacity = 0;
  int answer = 0;
  while (getline(&line, &capacity, file) >= 0) {
    char* fields[6];
    int count = split(line, fields, 6);
    if (count != key_count + 2 || strcmp(fields[0], kind) != 0) continue;
    int same = 1;
    for (int i = 0; i < key_count && same; ++i) same = strcmp(fields[i + 1], keys[i]) == 0;
    if (same) {
      answer = (int)strtol(fields[count - 1], NULL, 10);
      break;
    }
  }
  free(line);
  fclose(file);
  return answer;
}

int SLIBGroupIsAdminGroupMem(const char* user, int one) {
  if (one != 1) return 99;
  const char* keys[] = {user};
  return lookup("admin", keys, 1);
}

int SLIBAppPrivUserHas(const char* user, const char* app, const char* address) {
  const char* keys[] = {user, app, address};
  return lookup("priv", keys, 3);
}
