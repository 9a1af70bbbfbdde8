"use strict";(self.webpackChunk=self.webpackChunk||[]).push([[1],{}]);
