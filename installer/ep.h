/*
 * ep - the installer's endpoints under "/installer/": the table of rows and
 * their handlers.
 */
#pragma once

/* Registers every row of the table, in table order: 0, or -1 when one fails. */
int ep_register(void);
